// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/davcollectiondeletejob.h>

#include "framework/davjobbase_p.h"

#include <Orvel/orvelio.h>

#include <QPointer>

namespace Quenor {

class QUENOR_TESTS_EXPORT DavCollectionDeleteJobPrivate : public DavJobBasePrivate
{
public:
    void deleteFinished(OrvelJob *job);

    DavUrl url;
    bool started = false;
    // The DELETE in flight; the transfer layer disposes of it.
    QPointer<OrvelIO::DeleteJob> request;
};

} // namespace Quenor
