// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/quenor_export.h>

#include <QDomDocument>
#include <QMap>
#include <QString>
#include <QVariant>

#include <memory>

namespace Quenor {

/*
 * Builds one request body from named parameters ("start", "end", "urls").
 * Every call of buildDocument() makes a new document from the current
 * parameters; the builder itself is not changed.
 */
class QUENOR_TESTS_EXPORT XMLQueryBuilder
{
public:
    virtual ~XMLQueryBuilder();

    virtual QDomDocument buildDocument() const = 0;
    // MIME type of the items listed with this body; null for bodies that list none.
    virtual QString itemMimeType() const = 0;

    void setParameter(const QString &name, const QVariant &value);
    // An invalid QVariant when the name was never set.
    QVariant parameter(const QString &name) const;

private:
    QMap<QString, QVariant> mParameters;
};

using BuilderPtr = std::shared_ptr<XMLQueryBuilder>;

} // namespace Quenor
