// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
// Placeholders until the engine moves here.
#include <Quenor/accountsyncjob.h>
#include <Quenor/collectionsyncjob.h>
#include <Quenor/vdirstore.h>

#include "framework/davjobbase_p.h"

#include <QTimer>

namespace Quenor {

// Stands in for the account sync job and the vdir store with implementations that do no work. The
// job fails as soon as the event loop runs it, and the store opens nothing, lists nothing and
// refuses each change. Only the store's path is remembered.
class AccountSyncJobPrivate : public DavJobBasePrivate
{
};

AccountSyncJob::AccountSyncJob(
    const QUrl &, const QList<Protocol> &, LocalStore *, SyncStateStore *, QObject *parent)
    : DavJobBase(new AccountSyncJobPrivate, parent)
{ }
AccountSyncJob::~AccountSyncJob() = default;
// This setter and the four after it drop their value, so none of them affects start() or twoWay().
void AccountSyncJob::setDirection(SyncDirection) { }
void AccountSyncJob::setConflictPolicy(ConflictPolicy) { }
void AccountSyncJob::setForceDelete(bool) { }
void AccountSyncJob::setRediscover(bool) { }
void AccountSyncJob::setDryRun(bool) { }
void AccountSyncJob::start()
{
    // The failure is reported from the event loop, which leaves the caller time to connect after
    // start(). With the job as context, nothing runs if it is destroyed first.
    QTimer::singleShot(0, this, [this] {
        d_func()->setError(1);
        d_func()->emitResult();
    });
}
bool AccountSyncJob::twoWay() const
{
    return true;
}
QList<CollectionSyncResult> AccountSyncJob::collectionResults() const
{
    return {};
}
QList<AccountSyncProblem> AccountSyncJob::problems() const
{
    return {};
}

class VdirStorePrivate
{
public:
    QString path;
};

VdirStore::VdirStore(const QString &path) : d(std::make_unique<VdirStorePrivate>())
{
    d->path = path;
}
VdirStore::~VdirStore() = default;
// `busy` is written without a check and must point to a bool. False there together with a false
// result means that opening failed, not that the store is in use.
bool VdirStore::open(OpenMode, bool, bool *busy, QString *)
{
    *busy = false;
    return false;
}
// Null, so a caller has to check before using the state store.
SyncStateStore *VdirStore::stateStore() const
{
    return nullptr;
}
QString VdirStore::path() const
{
    return d->path;
}
// Hands the hint back as it came, without comparing it with existing ids.
QString VdirStore::proposedId(const QString &, const QString &nameHint) const
{
    return nameHint;
}
QList<LocalCollection> VdirStore::collections() const
{
    return {};
}
bool VdirStore::addCollection(const LocalCollection &, LocalCollection *, QString *)
{
    return false;
}
bool VdirStore::removeCollection(const QString &, QString *)
{
    return false;
}
bool VdirStore::entries(const QString &, QList<LocalEntry> *, QString *)
{
    return false;
}
// Fails without touching the output arguments; they keep what the caller put there.
LocalStore::Outcome VdirStore::read(const QString &, const QString &, QByteArray *, QByteArray *, QString *)
{
    return Failed;
}
LocalStore::Outcome VdirStore::write(const QString &, QString *, const QString &, const QByteArray &,
    const QByteArray &, QByteArray *, QString *)
{
    return Failed;
}
LocalStore::Outcome VdirStore::remove(const QString &, const QString &, const QByteArray &, QString *)
{
    return Failed;
}
QString VdirStore::keepConflictCopy(const QString &, const QString &, const QByteArray &, QString *)
{
    return {};
}
bool VdirStore::commit(QStringList *, QString *)
{
    return false;
}

} // namespace Quenor
