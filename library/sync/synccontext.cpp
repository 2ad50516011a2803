// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "synccontext_p.h"

#include <Quenor/davjobbase.h>

#include <Orvel/orveli18n.h>

#include <QRegularExpression>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace Quenor {

SyncContext::SyncContext(const DavCollection &collection, LocalStore *store, SyncStateStore *state)
    : collection(collection)
    , key(collection.url().toDisplayString())
    , store(store)
    , state(state)
    , kind(ItemContent::kindOf(collection))
{
    result.key = key;
    result.displayName = collection.displayName();
}

DavUrl SyncContext::urlOf(const QString &href) const
{
    QUrl url(href);
    url.setUserInfo(collection.url().url().userInfo());
    return DavUrl(url, collection.url().protocol());
}

QString SyncContext::hrefOf(const DavUrl &url)
{
    return url.toDisplayString();
}

QString SyncContext::colorText(const QColor &color)
{
    if (!color.isValid())
        return QString();
    if (color.alpha() == 255)
        return color.name(QColor::HexRgb).toUpper();
    const QString argb = color.name(QColor::HexArgb).toUpper();
    return u'#' + argb.mid(3) + argb.mid(1, 2);
}

QString SyncContext::newHref(const QString &localId, const QByteArray &data, bool unique) const
{
    // A name a URL carries as it is: anything else (spaces, non-ASCII) would
    // be spelt differently by every server.
    static const QRegularExpression safe(u"^[A-Za-z0-9][A-Za-z0-9._@+-]*$"_s);
    QString name = localId;
    const QString extension = ItemContent::extension(data, kind);
    if (unique || !safe.match(name).hasMatch())
        name = QUuid::createUuid().toString(QUuid::WithoutBraces) + extension;
    QString base = collection.url().toDisplayString();
    if (!base.endsWith(u'/'))
        base += u'/';
    return base + name;
}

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
    if (code == SyncItemOutcome::ConflictKept || code == SyncItemOutcome::RestoredFromServer) {
        ++result.conflicts;
    } else if (code >= SyncItemOutcome::NotSent) {
        ++result.failed;
    } else if (code >= SyncItemOutcome::ChangedMeanwhile) {
        ++result.skipped;
    } else {
        switch (action.kind) {
        case SyncAction::Download:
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
        case SyncAction::Conflict:
        case SyncAction::LeaveAlone:
        case SyncAction::Forget:
            break;
        }
    }
    if (code != SyncItemOutcome::Done)
        result.outcomes.append(outcome);
    if (onOutcome)
        onOutcome(outcome);
}

void SyncContext::failRequest(const SyncAction &action, const DavJobBase *job)
{
    finish(action, SyncItemOutcome::RequestFailed, job->errorText().simplified(), job->latestResponseCode());
}

} // namespace Quenor
