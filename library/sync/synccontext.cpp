// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "synccontext_p.h"

#include <Quenor/davjobbase.h>
#include <Quenor/protocolinfo.h>

#include <Orvel/orveli18n.h>

#include <QRegularExpression>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace Quenor {

// Holds what the steps of one collection's sync share: the collection, its local store and sync
// state, and the result being built up. Steps turn hrefs into request URLs and back, record each
// change in the state through confirm(), confirmSent() or forget(), and report each action through
// finish(), which does the counting. A failed state write sets `broken` and the result's error.
SyncContext::SyncContext(const DavCollection &collection, LocalStore *store, SyncStateStore *state)
    : collection(collection)
    , key(collection.url().toDisplayString())
    , store(store)
    , state(state)
    , kind(ItemContent::kindOf(collection))
{
    result.key = key;
    result.displayName = collection.displayName();
    result.protocol = collection.url().protocol();
}

DavUrl SyncContext::urlOf(const QString &href) const
{
    // The collection's login replaces whatever the href carries, so that items are requested with
    // the same user as the collection.
    QUrl url(href);
    url.setUserInfo(collection.url().url().userInfo());
    return DavUrl(url, collection.url().protocol());
}

// The same display form as the key and the base in newHref(), which compares hrefs as plain
// strings.
QString SyncContext::hrefOf(const DavUrl &url)
{
    return url.toDisplayString();
}

void SyncContext::applyBounds(const DavJobBase *from, OrvelJob *job)
{
    // Jobs of other types, and null, are left alone; they have no such limits to set.
    if (auto *dav = qobject_cast<DavJobBase *>(job)) {
        dav->setMaximumResponses(from->maximumResponses());
        dav->setMaximumItemSize(from->maximumItemSize());
    }
}

QString SyncContext::colorText(const QColor &color)
{
    if (!color.isValid())
        return QString();
    if (color.alpha() == 255)
        return color.name(QColor::HexRgb).toUpper();
    // Qt puts alpha first, the result has it last: a half-transparent red, "#80FF0000", becomes
    // "#FF000080". Opaque colors keep the short form and an invalid one gives an empty text.
    const QString argb = color.name(QColor::HexArgb).toUpper();
    return u'#' + argb.mid(3) + argb.mid(1, 2);
}

QString SyncContext::newHref(const QString &localId, const QByteArray &data, bool unique) const
{
    // The entry's own name where the server can take it as it is, so that
    // the two stay easy to match; otherwise (spaces, non-ASCII, too long, or
    // taken) a fresh one.
    static const QRegularExpression safe(u"^[A-Za-z0-9][A-Za-z0-9._@+-]*$"_s);
    QString base = collection.url().toDisplayString();
    if (!base.endsWith(u'/'))
        base += u'/';
    bool taken = false;
    // With `unique` the entry's name is not used at all, so the known items need no search.
    if (!unique) {
        for (const SyncItemState &item : state->items(key))
            taken = taken || item.href == base + localId;
    }
    if (!unique && !taken && localId.size() <= 200 && safe.match(localId).hasMatch())
        return base + localId;
    // A dot in first place starts no extension. "Team lunch.ICS" fails the pattern for its space
    // and becomes a UUID with ".ics"; a name without an extension gets the one its data calls for.
    const qsizetype dot = localId.lastIndexOf(u'.');
    const QString extension = dot > 0 ? localId.mid(dot).toLower() : ItemContent::extension(data, kind);
    return base + QUuid::createUuid().toString(QUuid::WithoutBraces) + extension;
}

// Writes the item to the state at once. On failure the result carries the error and `broken` is
// set, so a caller must not go on as if the change were recorded.
bool SyncContext::confirm(const SyncItemState &item)
{
    QString error;
    if (state->setItem(key, item, SyncStateStore::Journaled, &error))
        return true;
    broken = true;
    result.code = CollectionSyncResult::StateFailed;
    result.errorText = error;
    return false;
}

bool SyncContext::confirmSent(const SyncItemState &item)
{
    if (!confirm(item))
        return false;
    // A server may accept an item without naming its ETag. Such items are gathered only after the
    // state has them.
    if (item.etag.isEmpty() && etagsLater())
        withoutEtag.append(item);
    return true;
}

bool SyncContext::etagsLater() const
{
    return ProtocolInfo::useMultiget(collection.url().protocol());
}

// The counterpart of confirm() for an item gone from the state, with the same handling of failure.
bool SyncContext::forget(const QString &href)
{
    QString error;
    if (state->removeItem(key, href, SyncStateStore::Journaled, &error))
        return true;
    broken = true;
    result.code = CollectionSyncResult::StateFailed;
    result.errorText = error;
    return false;
}

void SyncContext::finish(const SyncAction &action, SyncItemOutcome::Code code, const QString &errorText,
    int responseCode, const QString &conflictCopy)
{
    SyncItemOutcome outcome;
    outcome.action = action;
    outcome.code = code;
    outcome.errorText = errorText;
    outcome.responseCode = responseCode;
    outcome.conflictCopy = conflictCopy;
    // Conflicts are picked out first, as the branches below compare codes by their order in the
    // enum: from NotSent up is a failure, from ChangedMeanwhile up to there is skipped, and lower
    // ones count by the action's kind. A new code has to be placed accordingly.
    if (code == SyncItemOutcome::ConflictKept || code == SyncItemOutcome::RestoredFromServer) {
        // An item changed on both sides counts as one conflict plus one change: here under
        // ServerWins, on the server under another resolution.
        ++result.conflicts;
        // The side that lost took the winner's version.
        if (code == SyncItemOutcome::RestoredFromServer
            || (action.resolution == ConflictPolicy::ServerWins
                && (action.reason == SyncAction::ChangedBoth || action.reason == SyncAction::NotKeptThere)))
            ++result.changed;
        else if (action.reason == SyncAction::ChangedBoth)
            ++result.serverChanged;
    } else if (code >= SyncItemOutcome::NotSent) {
        ++result.failed;
    } else if (code == SyncItemOutcome::ChangedMeanwhile) {
        // A change here after the plan was made: no failure, the next run's
        // plan has it (the state still holds what both sides had before).
    } else if (code >= SyncItemOutcome::ChangedMeanwhile) {
        ++result.skipped;
    } else {
        switch (action.kind) {
        case SyncAction::Download:
            // Without a local id there was no entry here yet, so the download adds one instead of
            // changing it.
            ++(action.localId.isEmpty() ? result.added : result.changed);
            break;
        case SyncAction::DeleteHere:
            ++result.deleted;
            break;
        case SyncAction::Upload:
            ++result.serverChanged;
            break;
        case SyncAction::CreateThere:
            ++result.serverNew;
            break;
        case SyncAction::DeleteThere:
            ++result.serverDeleted;
            break;
        case SyncAction::Adopt:
            // An item a lost answer left on the server is new there.
            if (action.previousLocalId.isEmpty())
                ++result.serverNew;
            break;
        case SyncAction::Forget:
            // Deleted here and gone there too: what was asked of the server is done.
            if (direction == SyncDirection::TwoWay && !action.localId.isEmpty())
                ++result.serverDeleted;
            break;
        case SyncAction::Conflict:
        case SyncAction::LeaveAlone:
            break;
        }
    }
    // Plain successes are only counted; the list keeps what a report has to explain. The callback
    // hears of both, after the counters are up to date.
    if (code != SyncItemOutcome::Done)
        result.outcomes.append(outcome);
    if (onOutcome)
        onOutcome(outcome);
}

void SyncContext::failRequest(const SyncAction &action, const DavJobBase *job)
{
    // simplified() turns line breaks and runs of spaces in the job's message into single spaces.
    finish(action, SyncItemOutcome::RequestFailed, job->errorText().simplified(), job->latestResponseCode());
}

} // namespace Quenor
