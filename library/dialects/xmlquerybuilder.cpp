// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "dialects/xmlquerybuilder_p.h"

namespace Quenor {

XMLQueryBuilder::~XMLQueryBuilder() = default;

void XMLQueryBuilder::setParameter(const QString &name, const QVariant &value)
{
    mParameters.insert(name, value);
}

QVariant XMLQueryBuilder::parameter(const QString &name) const
{
    return mParameters.value(name);
}

} // namespace Quenor
