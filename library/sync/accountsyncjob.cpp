// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include <Quenor/accountsyncjob.h>

#include <Quenor/davcollectionsfetchjob.h>
#include <Quenor/localstore.h>
#include <Quenor/syncstatestore.h>

#include "framework/davjobbase_p.h"
#include "requestgate_p.h"
#include "synccontainment_p.h"
#include "synccontext_p.h"
#include "syncremoval_p.h"

#include <Orvel/orveli18n.h>
#include <Orvel/orvelio.h>

#include <QHash>
#include <QSet>
#include <QTimer>

#include <algorithm>

#include <optional>

using namespace Qt::StringLiterals;

namespace Quenor {

class AccountSyncJobPrivate : public DavJobBasePrivate
{
public:
    void begin();
    void discover(qsizetype index, bool fresh);
    void discovered();
    bool contained(const DavCollection &collection, const QStringList &homeSets) const;
    void choose();
    DavCollectionsFetchJob::ChangeMarkers changeMarkers() const;
    QStringList knownHomeSets(Protocol protocol) const;
    void startMore();
    void collectionEnded(qsizetype index, CollectionSyncJob *job);
    void removeGoneCollections();
    void removeCollection(const QString &key);
    bool saveState();
    bool saveCollectionState(const QString &key);
    void fail(int number, const QString &text);
    void end();
    void recordRun();

    struct Discovery
    {
        Protocol protocol = CalDav;
        bool known = false; // listed below the home sets kept
        // Also takes the address books: of the same answers where CalDAV
        // and CardDAV home sets are at the same URLs (Radicale), and
        // through one principal lookup for both when discovering afresh.
        bool alsoCardDav = false;
        bool ok = false;
        QStringList homeSets;
        QStringList cardDavHomeSets; // with alsoCardDav
        QList<DavCollection> collections;
        QString errorText;
    };
    void addDiscovery(Protocol protocol, bool alsoCardDav);

    QUrl url;
    QList<Protocol> protocols;
    LocalStore *store = nullptr;
    SyncStateStore *state = nullptr;
    std::optional<SyncDirection> direction;
    ConflictPolicy policy = ConflictPolicy::ServerWins;
    bool forceDelete = false;
    bool rediscover = false;
    bool dryRun = false;
    bool foreign = false; // the state mirrors another URL: not ours to record in
    std::function<bool(const DavCollection &)> accept;

    QSet<QString> knownBefore; // collections the state had at the start
    QSet<QString> outside; // listed, but not below a home set: neither synced nor removed
    QList<Discovery> discoveries;
    QList<Protocol> complete; // protocols whose discovery succeeded
    int discovering = 0;
    QList<DavCollection> collections; // those to sync
    QSet<QString> found; // the keys of every collection found, chosen or not
    qsizetype next = 0;
    int running = 0;
    bool stateFailed = false;
    QList<CollectionSyncResult> results;
    QList<AccountSyncProblem> problems;

    // Collections synced side by side, and requests in flight to the
    // server: the collections' jobs share the gate held here.
    // Listings go side by side too: on a network the round trips, not the
    // server's work, are what a sync of many collections waits for.
    int maxConnections = 6;
    std::shared_ptr<RequestGate> gate;

    // A job this one starts: tracked, and bound as this one is.
    template<typename Job> Job *sub(Job *job)
    {
        SyncContext::applyBounds(q_ptr, job);
        return track(job);
    }

    Q_DECLARE_PUBLIC(AccountSyncJob)
};

void AccountSyncJobPrivate::fail(int number, const QString &text)
{
    setError(number);
    setErrorText(text);
    end();
}

void AccountSyncJobPrivate::end()
{
    if (!dryRun && !foreign)
        recordRun();
    gate.reset();
    emitResult();
}

void AccountSyncJobPrivate::recordRun()
{
    SyncRunRecord run;
    run.finished = QDateTime::currentDateTimeUtc();
    run.collections = int(results.size());
    bool whole = problems.isEmpty();
    for (const CollectionSyncResult &result : std::as_const(results)) {
        run.conflicts += result.conflicts;
        run.skipped += result.skipped;
        run.failed += result.failed;
        whole = whole && result.code == CollectionSyncResult::Synced;
    }
    whole = whole && run.skipped == 0 && run.failed == 0;
    if (q_ptr->error() != 0) {
        run.result = SyncRunRecord::Failed;
        run.errorText = q_ptr->errorText();
    } else {
        run.result = whole ? SyncRunRecord::Complete : SyncRunRecord::Incomplete;
    }
    // Only for the user's later question: a record that could not be kept
    // takes nothing from the run.
    QString ignored;
    state->setLastRun(run, &ignored);
}

bool AccountSyncJobPrivate::saveState()
{
    if (dryRun)
        return true;
    QString error;
    if (state->save(&error))
        return true;
    stateFailed = true;
    setError(AccountSyncJob::ErrSyncStateSave);
    setErrorText(error);
    return false;
}

bool AccountSyncJobPrivate::saveCollectionState(const QString &key)
{
    if (dryRun)
        return true;
    QString error;
    if (state->saveCollection(key, &error))
        return true;
    stateFailed = true;
    setError(AccountSyncJob::ErrSyncStateSave);
    setErrorText(error);
    return false;
}

void AccountSyncJobPrivate::begin()
{
    // A folder of another server or account: syncing it here would delete
    // its items as "gone on the server".
    const QString source
        = url.adjusted(QUrl::RemoveUserInfo | QUrl::StripTrailingSlash | QUrl::NormalizePathSegments)
              .toDisplayString();
    if (!state->source().isEmpty() && state->source() != source) {
        foreign = true;
        fail(AccountSyncJob::ErrSyncSourceMismatch,
            orvelI18nd("libquenor6", "the state mirrors %1, not %2")
                .subs(state->source())
                .subs(source)
                .toString());
        return;
    }
    const bool fresh = state->source().isEmpty() && state->collectionKeys().isEmpty();
    if (direction)
        state->setReadOnly(*direction == SyncDirection::ReadOnly);
    else if (fresh)
        state->setReadOnly(false);
    state->setSource(source);
    // Origins that asked for the credentials before get them with the first
    // request, no challenge first (what the state keeps is no secret).
    OrvelIO::restoreCredentialSchemes(url, state->credentialSchemes());
    const QStringList keys = state->collectionKeys();
    knownBefore = QSet<QString>(keys.cbegin(), keys.cend());
    // The protocols side by side; each first below the home sets found
    // before, and afresh when that fails. CalDAV and CardDAV home sets at
    // the same URLs (Radicale) are listed with one request; both protocols
    // discovered afresh share one principal lookup, and home sets they
    // share one listing.
    const bool both = protocols.contains(CalDav) && protocols.contains(CardDav);
    const QStringList calDavHomes = knownHomeSets(CalDav);
    const QStringList cardDavHomes = knownHomeSets(CardDav);
    const bool shared = both && calDavHomes == cardDavHomes;
    for (const Protocol protocol : std::as_const(protocols)) {
        if (!(shared && protocol == CardDav))
            addDiscovery(protocol, shared && protocol == CalDav);
    }
    for (qsizetype i = 0; i < discoveries.size(); ++i)
        discover(i, false);
}

void AccountSyncJobPrivate::addDiscovery(Protocol protocol, bool alsoCardDav)
{
    Discovery discovery;
    discovery.protocol = protocol;
    discovery.alsoCardDav = alsoCardDav;
    discoveries.append(discovery);
}

QStringList AccountSyncJobPrivate::knownHomeSets(Protocol protocol) const
{
    const SyncHomeSets known = state->homeSets(protocol);
    if (rediscover || known.user != url.userName())
        return {};
    return known.homeSets;
}

DavCollectionsFetchJob::ChangeMarkers AccountSyncJobPrivate::changeMarkers() const
{
    using Job = DavCollectionsFetchJob;
    // Only what this run compares with: some servers (Radicale) read every
    // item of a collection to answer each marker. A first sync keeps the
    // CTag, the cheaper one; the next run takes the sync token where the
    // CTag shows that nothing changed since.
    const QStringList keys = state->collectionKeys();
    if (keys.isEmpty())
        return Job::CTagMarker;
    for (const QString &key : keys) {
        SyncCollectionState collection;
        if (state->collection(key, &collection) && collection.syncToken.isEmpty())
            return Job::AllChangeMarkers;
    }
    return Job::SyncTokenMarker;
}

void AccountSyncJobPrivate::discover(qsizetype index, bool fresh)
{
    Discovery &discovery = discoveries[index];
    auto *job = sub(new DavCollectionsFetchJob(DavUrl(url, discovery.protocol)));
    const QStringList homeSets = fresh ? QStringList() : knownHomeSets(discovery.protocol);
    discovery.known = !homeSets.isEmpty();
    if (!homeSets.isEmpty())
        job->setHomeSets(homeSets);
    if (discovery.alsoCardDav)
        job->setAlsoProtocol(CardDav);
    job->setChangeMarkers(changeMarkers());
    ++discovering;
    QObject::connect(job, &OrvelJob::result, q_ptr, [this, index, job] {
        --discovering;
        Discovery &ended = discoveries[index];
        // Home sets that can no longer be listed (moved, gone, refused):
        // what that found is not the whole truth, so afresh (for both
        // protocols at once where they were listed together).
        if (ended.known && job->error() != 0) {
            discover(index, true);
            return;
        }
        // A server that refused the lookup of both home sets at once (one
        // that will not answer a property it does not know): each protocol
        // asked alone, as it would have been. Credentials it refused, or
        // no answer at all, another request cannot mend.
        const int code = job->latestResponseCode();
        if (ended.alsoCardDav && job->error() != 0 && job->collections().isEmpty() && code >= 400
            && code <= 599 && code != 401 && code != 407) {
            ended.alsoCardDav = false;
            addDiscovery(CardDav, false);
            discover(index, true);
            discover(discoveries.size() - 1, true);
            return;
        }
        ended.ok = job->error() == 0;
        ended.homeSets = job->homeSets();
        ended.cardDavHomeSets = job->homeSets(CardDav);
        ended.collections = job->collections();
        ended.errorText = job->errorText().simplified();
        if (discovering == 0)
            discovered();
    });
    job->start();
}

void AccountSyncJobPrivate::discovered()
{
    Q_Q(AccountSyncJob);
    QSet<QString> seen;
    bool anyOk = false;
    for (const Discovery &discovery : std::as_const(discoveries)) {
        QList<Protocol> covered { discovery.protocol };
        if (discovery.alsoCardDav)
            covered.append(CardDav);
        const auto homeSetsOf = [&discovery](Protocol protocol) {
            return protocol == discovery.protocol ? discovery.homeSets : discovery.cardDavHomeSets;
        };
        for (const Protocol protocol : std::as_const(covered)) {
            if (!discovery.known) {
                state->setHomeSets(protocol, {});
                if (discovery.ok && !homeSetsOf(protocol).isEmpty())
                    state->setHomeSets(protocol, { url.userName(), homeSetsOf(protocol) });
            }
            if (discovery.ok) {
                complete.append(protocol);
            } else {
                AccountSyncProblem problem;
                problem.code = AccountSyncProblem::DiscoveryFailed;
                problem.protocol = protocol;
                problem.errorText = discovery.errorText;
                problems.append(problem);
            }
        }
        anyOk = anyOk || discovery.ok;
        // What a failed discovery found is still synced: it was read.
        for (const DavCollection &collection : discovery.collections) {
            const QString key = collection.url().toDisplayString();
            if (covered.contains(collection.url().protocol()) && !seen.contains(key)
                && !contained(collection, homeSetsOf(collection.url().protocol()))) {
                seen.insert(key);
                outside.insert(key);
                AccountSyncProblem problem;
                problem.code = AccountSyncProblem::OutsideHomeSet;
                problem.protocol = collection.url().protocol();
                problem.errorText = orvelI18nd("libquenor6",
                    "%1 is not below the account's home sets; not synced (sync its own URL to have it)")
                                        .subs(collection.url().url().toDisplayString(QUrl::RemoveUserInfo))
                                        .toString();
                problems.append(problem);
                continue;
            }
            if (covered.contains(collection.url().protocol()) && !seen.contains(key)) {
                seen.insert(key);
                collections.append(collection);
            }
        }
    }
    if (!anyOk && collections.isEmpty()) {
        fail(AccountSyncJob::ErrSyncDiscovery,
            orvelI18nd("libquenor6", "collection discovery failed; nothing was changed").toString());
        return;
    }
    // With credentials, an empty account is more likely a view the server
    // showed without them, or the wrong user name: nothing to sync to.
    // (Collections synced before that are no longer listed have their own
    // guard.)
    if (collections.isEmpty() && !url.userName().isEmpty() && state->collectionKeys().isEmpty()) {
        fail(AccountSyncJob::ErrSyncNothingFound,
            orvelI18nd(
                "libquenor6", "no calendar or address book found for user %1 at %2; nothing was changed")
                .subs(url.userName())
                .subs(url.toDisplayString(QUrl::RemoveUserInfo))
                .toString());
        return;
    }
    if (!url.userName().isEmpty())
        state->setCredentialSchemes(OrvelIO::credentialSchemes(url));
    choose();
    Q_EMIT q->discovered(int(collections.size()));
    startMore();
}

bool AccountSyncJobPrivate::contained(const DavCollection &collection, const QStringList &homeSets) const
{
    // Only what lies below a home set is the account's; without home sets,
    // what lies below the URL given. The URL given itself is the user's
    // own choice.
    const QUrl where = collection.url().url();
    if (SyncContainment::isSame(where, url))
        return true;
    if (homeSets.isEmpty())
        return SyncContainment::isBelow(where, url);
    for (const QString &homeSet : homeSets) {
        if (SyncContainment::isBelow(where, url.resolved(QUrl(homeSet))))
            return true;
    }
    return false;
}

void AccountSyncJobPrivate::choose()
{
    for (const DavCollection &collection : std::as_const(collections))
        found.insert(collection.url().toDisplayString());
    // A URL that names a collection: the collections below it are that one.
    static constexpr auto plain
        = QUrl::RemoveUserInfo | QUrl::StripTrailingSlash | QUrl::NormalizePathSegments;
    const QString self = url.adjusted(plain).toDisplayString();
    const auto isSelf = [&self](const DavCollection &collection) {
        return collection.url().url().adjusted(plain).toDisplayString() == self;
    };
    if (std::any_of(collections.cbegin(), collections.cend(), isSelf))
        collections.removeIf([&isSelf](const DavCollection &collection) {
            return !isSelf(collection);
        });
    if (accept)
        collections.removeIf([this](const DavCollection &collection) {
            return !accept(collection);
        });
}

void AccountSyncJobPrivate::startMore()
{
    Q_Q(AccountSyncJob);
    if (!gate)
        gate = RequestGate::forOrigin(url, maxConnections);
    while (!stateFailed && running < maxConnections && next < collections.size()) {
        const qsizetype index = next++;
        auto *job = sub(new CollectionSyncJob(collections.at(index), store, state));
        job->setMaxConnections(maxConnections);
        job->setDirection(state->readOnly() ? SyncDirection::ReadOnly : SyncDirection::TwoWay);
        job->setConflictPolicy(policy);
        job->setForceDelete(forceDelete);
        job->setDryRun(dryRun);
        const QString key = collections.at(index).url().toDisplayString();
        QObject::connect(job, &CollectionSyncJob::planned, q, [q, key](const SyncPlan &plan) {
            Q_EMIT q->planned(key, plan);
        });
        QObject::connect(
            job, &CollectionSyncJob::actionFinished, q, [q, key](const SyncItemOutcome &outcome) {
                Q_EMIT q->actionFinished(key, outcome);
            });
        QObject::connect(job, &CollectionSyncJob::conflictKept, q, [q, key](const SyncItemOutcome &outcome) {
            Q_EMIT q->conflictKept(key, outcome);
        });
        const int count = int(collections.size());
        QObject::connect(job, &CollectionSyncJob::progress, q, [q, index, count](int done, int total) {
            Q_EMIT q->progress(int(index), count, done, total);
        });
        QObject::connect(job, &OrvelJob::result, q, [this, index, job] {
            collectionEnded(index, job);
        });
        ++running;
        job->start();
    }
    if (running > 0)
        return;
    if (!stateFailed)
        removeGoneCollections();
    if (!url.userName().isEmpty())
        state->setCredentialSchemes(OrvelIO::credentialSchemes(url));
    if (!stateFailed)
        saveState();
    end();
}

void AccountSyncJobPrivate::collectionEnded(qsizetype index, CollectionSyncJob *job)
{
    Q_Q(AccountSyncJob);
    Q_UNUSED(index);
    --running;
    const CollectionSyncResult result = job->syncResult();
    // A new collection that could not be synced leaves no trace in the state.
    if (result.code != CollectionSyncResult::Synced && !knownBefore.contains(result.key)
        && state->items(result.key).isEmpty() && !dryRun) {
        QString ignored;
        store->removeCollection(result.key, &ignored);
        state->removeCollection(result.key);
    }
    results.append(result);
    Q_EMIT q->collectionFinished(result);
    // After the items it describes, never before; only this collection's
    // part (the rest at the run's end).
    saveCollectionState(result.key);
    startMore();
}

void AccountSyncJobPrivate::removeGoneCollections()
{
    // Collections not chosen, or listed outside a home set, are still on
    // the server: their folders stay.
    QSet<QString> seen = found;
    seen.unite(outside);
    for (const Protocol protocol : std::as_const(complete)) {
        QStringList gone;
        int known = 0;
        for (const QString &key : state->collectionKeys()) {
            SyncCollectionState collection;
            if (!state->collection(key, &collection) || collection.url.protocol() != protocol)
                continue;
            ++known;
            if (!seen.contains(key))
                gone.append(key);
        }
        if (gone.isEmpty())
            continue;
        // A run that would remove every collection of a protocol asks first.
        if (gone.size() == known && !forceDelete) {
            AccountSyncProblem problem;
            problem.code = AccountSyncProblem::CollectionsEmptied;
            problem.protocol = protocol;
            problem.count = known;
            problem.errorText
                = orvelI18ndp("libquenor6", "the server lists none of the %1 collection synced before",
                    "the server lists none of the %1 collections synced before", known)
                      .toString();
            problems.append(problem);
            continue;
        }
        for (const QString &key : std::as_const(gone))
            removeCollection(key);
    }
}

void AccountSyncJobPrivate::removeCollection(const QString &key)
{
    Q_Q(AccountSyncJob);
    SyncCollectionState collection;
    state->collection(key, &collection);
    CollectionSyncResult result;
    result.key = key;
    result.location = collection.location;
    result.displayName = collection.displayName;
    result.removed = true;
    result.protocol = collection.url.protocol();
    const QList<SyncItemState> items = state->items(key);
    if (dryRun) {
        result.deleted = int(items.size());
    } else {
        SyncRemoval::removeItems(store, key, items, &result);
        QStringList notCommitted;
        QString error;
        store->commit(&notCommitted, &error);
        store->removeCollection(key, &error);
        state->removeCollection(key);
    }
    results.append(result);
    Q_EMIT q->collectionFinished(result);
}

AccountSyncJob::AccountSyncJob(const QUrl &url, const QList<Protocol> &protocols, LocalStore *store,
    SyncStateStore *state, QObject *parent)
    : DavJobBase(new AccountSyncJobPrivate, parent)
{
    Q_D(AccountSyncJob);
    d->url = url;
    d->protocols = protocols;
    d->store = store;
    d->state = state;
}

AccountSyncJob::~AccountSyncJob() = default;

void AccountSyncJob::setDirection(SyncDirection direction)
{
    d_func()->direction = direction;
}

void AccountSyncJob::setConflictPolicy(ConflictPolicy policy)
{
    d_func()->policy = policy;
}

void AccountSyncJob::setForceDelete(bool force)
{
    d_func()->forceDelete = force;
}

void AccountSyncJob::setRediscover(bool rediscover)
{
    d_func()->rediscover = rediscover;
}

void AccountSyncJob::setDryRun(bool dryRun)
{
    d_func()->dryRun = dryRun;
}

void AccountSyncJob::setCollectionFilter(const std::function<bool(const DavCollection &)> &accept)
{
    d_func()->accept = accept;
}

void AccountSyncJob::setMaxConnections(int connections)
{
    d_func()->maxConnections = std::max(connections, 1);
}

void AccountSyncJob::start()
{
    QTimer::singleShot(0, this, [this] {
        d_func()->begin();
    });
}

bool AccountSyncJob::twoWay() const
{
    return !d_func()->state->readOnly();
}

QList<CollectionSyncResult> AccountSyncJob::collectionResults() const
{
    return d_func()->results;
}

QList<AccountSyncProblem> AccountSyncJob::problems() const
{
    return d_func()->problems;
}

} // namespace Quenor
