// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "syncrefusals_p.h"

#include <Quenor/davjobbase.h>

#include <Orvel/orveli18n.h>

namespace Quenor {

namespace {

// A refusal of the data itself, not of the user, the place or the moment.
bool refusesData(int status)
{
    switch (status) {
    case 401: // credentials
    case 404: // the collection is gone
    case 407:
    case 408: // too slow
    case 409: // conflicts are settled elsewhere
    case 410:
    case 412:
    case 423: // locked for now
    case 429: // too many requests for now
        return false;
    default:
        return status >= 400 && status < 500;
    }
}

} // namespace

bool SyncRefusals::refusedBefore(
    SyncContext &context, const SyncAction &action, const QString &href, const QByteArray &revision)
{
    if (href.isEmpty() || revision.isEmpty())
        return false;
    const auto last = context.last.constFind(href);
    if (last == context.last.cend() || last->refused != revision)
        return false;
    context.finish(action, SyncItemOutcome::NotSent,
        orvelI18nd("libquenor6", "the server refused this version before; it is sent again once it changes")
            .toString());
    return true;
}

void SyncRefusals::record(
    SyncContext &context, SyncItemState item, const QByteArray &revision, const DavJobBase *job)
{
    if (!refusesData(job->latestResponseCode()) || revision.isEmpty() || item.href.isEmpty())
        return;
    item.refused = revision;
    QString error;
    // Only a hint for the next run: were it lost, the version is sent again.
    if (context.state->setItem(context.key, item, SyncStateStore::AtSave, &error))
        context.last.insert(item.href, item);
}

} // namespace Quenor
