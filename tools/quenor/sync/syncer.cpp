#include "syncer.h"

#include "../filenames.h"
#include "../formatting.h"
#include "../jobrunner.h"
#include "../output.h"
#include "../requestlog.h"
#include "../session.h"
#include "../texts.h"
#include "collectionsync.h"
#include "mirrorfiles.h"
#include "mirrorlayout.h"
#include "syncjournal.h"
#include "synclock.h"

#include <Quenor/davcollectionsfetchjob.h>
#include <Quenor/davprincipalhomesetsfetchjob.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// Calls a function from the event loop, ahead of events already waiting
// there; nothing once it is gone.
class PostedCall : public QObject
{
public:
    explicit PostedCall(std::function<void()> call) : m_call(std::move(call)) { }
    void post() { QCoreApplication::postEvent(this, new QEvent(eventType()), Qt::HighEventPriority); }

protected:
    bool event(QEvent *event) override
    {
        if (event->type() != eventType())
            return QObject::event(event);
        m_call();
        return true;
    }

private:
    static QEvent::Type eventType()
    {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }
    std::function<void()> m_call;
};

} // namespace

Syncer::Syncer(
    const QUrl &url, const QList<Quenor::Protocol> &protocols, const QString &dir, const Options &options)
    : m_url(url), m_protocols(protocols), m_dir(dir), m_options(options)
{ }

bool Syncer::saveState()
{
    QString error;
    if (m_state.save(m_dir.filePath(SyncState::fileName()), &error))
        return true;
    m_error = error;
    return false;
}

void Syncer::showProgress(int index, int done, int total)
{
    // Redrawn at most ten times a second: a line per item costs more than
    // the item.
    if (m_progressShown.isValid() && !m_progressShown.hasExpired(100))
        return;
    m_progressShown.start();
    Output::progress(
        u"collection %1 of %2: %3 of %4 items"_s.arg(index + 1).arg(m_collectionCount).arg(done).arg(total));
}

bool Syncer::prepare()
{
    QString error;
    const QString statePath = m_dir.filePath(SyncState::fileName());
    const bool fresh = m_options.rebuildState || MirrorFiles::kindOf(statePath) == MirrorFiles::Kind::Missing;
    if (!m_options.rebuildState && !m_state.load(statePath, &error)) {
        m_error = error
            + u"; nothing was changed. Run again with --rebuild-state to rebuild it from the files "
              "and the server"_s;
        return false;
    }
    using Direction = Options::Direction;
    if (m_options.direction != Direction::Recorded)
        m_state.readOnly = m_options.direction == Direction::ReadOnly;
    else if (fresh)
        m_state.readOnly = false;
    // A mirror of another server or account: syncing it here would delete
    // its files as "gone on the server".
    const QString source
        = m_url.adjusted(QUrl::RemoveUserInfo | QUrl::StripTrailingSlash | QUrl::NormalizePathSegments)
              .toDisplayString();
    if (!m_state.source.isEmpty() && m_state.source != source) {
        m_error = u"%1 mirrors %2, not %3; use another folder"_s.arg(m_dir.path(), m_state.source, source);
        return false;
    }
    // What a run that was stopped had the server confirm: in the state
    // before anything else happens.
    if (!m_options.rebuildState && SyncJournal::replayAll(m_dir.path(), m_state) && !m_options.dryRun) {
        if (!saveState())
            return false;
    }
    if (!m_options.dryRun)
        SyncJournal::removeAll(m_dir.path());
    m_state.source = source;
    adoptMissingHashes();
    return true;
}

void Syncer::adoptMissingHashes()
{
    // States of older versions kept no content hashes: what is on disk now
    // is taken as what was written.
    for (SyncedCollection &collection : m_state.collections) {
        const QDir folder(m_dir.filePath(collection.folder));
        for (SyncedItem &item : collection.items) {
            if (item.contentHash.isEmpty()) {
                if (const auto hash = MirrorFiles::fileHash(folder.filePath(item.fileName)))
                    item.contentHash = *hash;
            }
        }
    }
}

QList<Quenor::DavCollection> Syncer::discover(QList<Quenor::Protocol> *complete)
{
    Output::progress(u"discovering collections..."_s);
    // The protocols side by side; each first below the home sets found
    // before, and afresh when that fails (moved, gone or refused: what it
    // found is not the whole truth). CalDAV and CardDAV home sets at the
    // same URLs (Radicale) are listed with one request.
    struct Discovery
    {
        Quenor::Protocol protocol;
        JobPtr<Quenor::DavCollectionsFetchJob> job;
        bool known = false;
        bool alsoCardDav = false;
        // Home sets this run's own lookup found: listed without asking
        // for them again, and saved like a fresh discovery's.
        QStringList found = {};
    };
    std::vector<Discovery> discoveries;
    const bool both = m_protocols.contains(Quenor::CalDav) && m_protocols.contains(Quenor::CardDav);
    const QStringList calDavHomes = knownHomeSets(Quenor::CalDav);
    const QStringList cardDavHomes = knownHomeSets(Quenor::CardDav);
    const bool shared = both && !calDavHomes.isEmpty() && calDavHomes == cardDavHomes;
    // Discovering both afresh: CalDAV's discovery also takes the address
    // books it sees, and CardDAV only looks its home sets up; where they are
    // CalDAV's, its own listing of them is saved.
    const bool guessShared = both && calDavHomes.isEmpty() && cardDavHomes.isEmpty();
    for (const Quenor::Protocol protocol : std::as_const(m_protocols)) {
        if (!((shared || guessShared) && protocol == Quenor::CardDav))
            discoveries.push_back(
                { protocol, nullptr, false, (shared || guessShared) && protocol == Quenor::CalDav });
    }
    // Room for the CardDAV discovery a shared one may have to fall back to.
    discoveries.reserve(discoveries.size() + 1);
    const Quenor::DavCollectionsFetchJob::ChangeMarkers markers = changeMarkers();
    QEventLoop loop;
    int running = 0;
    std::function<void(qsizetype, bool)> begin = [&](qsizetype index, bool fresh) {
        Discovery &discovery = discoveries.at(index);
        discovery.job = makeJob<Quenor::DavCollectionsFetchJob>(Quenor::DavUrl(m_url, discovery.protocol));
        const QStringList homeSets = !discovery.found.isEmpty() ? discovery.found
            : fresh                                             ? QStringList()
                                                                : knownHomeSets(discovery.protocol);
        discovery.known = !homeSets.isEmpty() && discovery.found.isEmpty();
        if (!homeSets.isEmpty())
            discovery.job->setHomeSets(homeSets);
        if (discovery.alsoCardDav)
            discovery.job->setAlsoProtocol(Quenor::CardDav);
        discovery.job->setChangeMarkers(markers);
        ++running;
        JobRunner::start(discovery.job.get(), [&, index] {
            --running;
            Discovery &ended = discoveries.at(index);
            if (!ended.found.isEmpty() && ended.job->error()) {
                ended.found.clear();
                begin(index, true);
            } else if (ended.known && ended.job->error()) {
                if (ended.alsoCardDav) {
                    ended.alsoCardDav = false;
                    discoveries.push_back({ Quenor::CardDav, nullptr, false, false });
                    begin(qsizetype(discoveries.size()) - 1, true);
                }
                begin(index, true);
            } else if (running == 0) {
                loop.quit();
            }
        });
    };
    JobPtr<Quenor::DavPrincipalHomeSetsFetchJob> cardDavLookup;
    if (guessShared) {
        cardDavLookup = makeJob<Quenor::DavPrincipalHomeSetsFetchJob>(Quenor::DavUrl(m_url, Quenor::CardDav));
        ++running;
        JobRunner::start(cardDavLookup.get(), [&] {
            if (--running == 0)
                loop.quit();
        });
    }
    for (qsizetype i = 0; i < qsizetype(discoveries.size()); ++i)
        begin(i, false);
    if (running > 0)
        loop.exec();
    if (guessShared) {
        Discovery &calDav = discoveries.front();
        QStringList cardDavFound;
        for (const QString &href : cardDavLookup->homeSets())
            cardDavFound.append(m_url.resolved(QUrl(href)).adjusted(QUrl::RemoveUserInfo).toString());
        const bool same = calDav.job->error() == 0 && cardDavLookup->error() == 0 && !cardDavFound.isEmpty()
            && cardDavFound == calDav.job->homeSets();
        if (!same) {
            calDav.alsoCardDav = false;
            // Its own home sets (Xandikos), found already: one listing each.
            const bool found = cardDavLookup->error() == 0 && !cardDavFound.isEmpty();
            discoveries.push_back(
                { Quenor::CardDav, nullptr, false, false, found ? cardDavFound : QStringList() });
            begin(qsizetype(discoveries.size()) - 1, true);
            if (running > 0)
                loop.exec();
        }
    }

    QList<Quenor::DavCollection> collections;
    QSet<QString> seen;
    for (const Discovery &discovery : discoveries) {
        const Quenor::DavCollectionsFetchJob *job = discovery.job.get();
        const bool ok = job->error() == 0;
        QList<Quenor::Protocol> covered { discovery.protocol };
        if (discovery.alsoCardDav)
            covered.append(Quenor::CardDav);
        for (const Quenor::Protocol protocol : std::as_const(covered)) {
            if (!discovery.known) {
                m_state.discoveries.remove(protocol);
                if (ok && !job->homeSets().isEmpty())
                    m_state.discoveries.insert(protocol, { m_url.userName(), job->homeSets() });
            }
            if (ok) {
                complete->append(protocol);
            } else {
                m_problems.append(u"%1 discovery failed, so no %1 collection was removed: %2"_s.arg(
                    Formatting::protocolTitle(protocol), job->errorText().simplified()));
            }
        }
        // What a failed discovery found is still synced: it was read.
        for (const Quenor::DavCollection &collection : job->collections()) {
            if (!covered.contains(collection.url().protocol()))
                continue;
            const QString key = collection.url().toDisplayString();
            if (!seen.contains(key)) {
                seen.insert(key);
                collections.append(collection);
            }
        }
    }
    Output::endProgress();
    return collections;
}

Quenor::DavCollectionsFetchJob::ChangeMarkers Syncer::changeMarkers() const
{
    using Job = Quenor::DavCollectionsFetchJob;
    // Only what this run compares with: some servers (Radicale) read every
    // item of a collection to answer each marker. A first sync keeps the
    // CTag, the cheaper one; the next run takes the sync token where the
    // CTag shows that nothing changed since.
    if (m_state.collections.isEmpty())
        return Job::CTagMarker;
    for (const SyncedCollection &collection : std::as_const(m_state.collections)) {
        if (collection.syncToken.isEmpty())
            return Job::AllChangeMarkers;
    }
    return Job::SyncTokenMarker;
}

QStringList Syncer::knownHomeSets(Quenor::Protocol protocol) const
{
    const auto known = m_state.discoveries.constFind(protocol);
    if (m_options.rediscover || known == m_state.discoveries.cend() || known->user != m_url.userName())
        return {};
    return known->homeSets;
}

bool Syncer::run()
{
    // A dry run makes nothing, not even the folder.
    if (!m_options.dryRun && !m_dir.mkpath(u"."_s)) {
        m_error = u"cannot create the folder %1"_s.arg(m_dir.path());
        return false;
    }
    m_dir.setPath(m_dir.absolutePath());
    SyncLock lock;
    bool busy = false;
    QString error;
    const QString lockPath = m_dir.filePath(SyncState::fileName() + u".lock"_s);
    if ((!m_options.dryRun || MirrorFiles::kindOf(lockPath) == MirrorFiles::Kind::File)
        && !lock.tryLock(lockPath, &busy, &error)) {
        m_error = busy ? u"another quenor sync is already using %1"_s.arg(m_dir.path()) : error;
        return false;
    }
    if (!prepare())
        return false;
    // Under our lock, these can only be left from a run that died.
    if (!m_options.dryRun)
        MirrorFiles::removeLeftoverFolders(m_dir.path());

    QList<Quenor::Protocol> complete;
    const QList<Quenor::DavCollection> collections = discover(&complete);
    if (complete.isEmpty() && collections.isEmpty()) {
        m_error = u"collection discovery failed; nothing was changed"_s;
        return false;
    }
    // With credentials, an empty account is more likely a view the server
    // showed without them, or the wrong user name: no answer to sync to.
    // (Collections synced before that are no longer listed have their own
    // guard below.)
    if (collections.isEmpty() && !m_url.userName().isEmpty() && m_state.collections.isEmpty()) {
        m_error = u"no calendar or address book found for user %1 at %2; nothing was changed. Check the user "
                  "name and password, or give the principal URL or a collection's URL "
                  "(quenor discover shows what the server names)"_s.arg(
                      m_url.userName(), m_url.toDisplayString(QUrl::RemoveUserInfo));
        return false;
    }

    indexFolders();
    QSet<QString> seen;
    struct Slot
    {
        QString key;
        SyncedCollection synced;
        CollectionReport report;
        std::unique_ptr<SyncJournal> journal;
        std::unique_ptr<CollectionSync> sync;
        bool knownBefore = false;
        bool done = false;
    };
    // Folder names are given in discovery order, before anything runs, so
    // that they do not depend on which collection finishes first.
    std::vector<std::unique_ptr<Slot>> slots;
    for (const Quenor::DavCollection &collection : collections) {
        auto slot = std::make_unique<Slot>();
        slot->key = collection.url().toDisplayString();
        seen.insert(slot->key);
        slot->synced = m_state.collections.value(slot->key);
        slot->knownBefore = m_state.collections.contains(slot->key);
        slot->journal = std::make_unique<SyncJournal>(m_dir.path(), slot->key);
        if (!slot->knownBefore) {
            slot->synced.url = withoutUserInfo(collection.url());
            slot->synced.folder = folderFor(collection);
        }
        slot->report.url = slot->key;
        slot->report.folder = slot->synced.folder;
        slot->report.displayName = collection.displayName();
        slots.push_back(std::move(slot));
    }

    m_collectionCount = int(collections.size());
    QEventLoop loop;
    qsizetype next = 0;
    int running = 0;
    bool stateFailed = false;
    bool saved = false;
    std::function<void()> startMore;
    PostedCall context([&startMore] {
        startMore();
    });
    const auto finished = [&](Slot &slot) {
        --running;
        slot.done = true;
        // A new collection that could not be synced leaves no trace.
        if (slot.report.error.isEmpty() || m_state.collections.contains(slot.key))
            m_state.collections.insert(slot.key, slot.synced);
        // After the files it describes, never before. (A state that did not
        // change is not written again.) Once it holds what the journal of
        // the collection's uploads does, that goes.
        if (!stateFailed && !m_options.dryRun) {
            if (saveState()) {
                saved = true;
                slot.journal->remove();
            } else {
                stateFailed = true;
            }
        }
        startMore();
    };
    // One collection at a time waits for the server: most servers work out
    // a whole answer before sending any of it, one answer at a time
    // (Radicale under Python's one interpreter lock takes longer for two
    // side by side than for both in turn), so the next one is asked for
    // once the previous answer starts arriving and is written meanwhile.
    const auto serverBusy = [&] {
        for (qsizetype i = 0; i < next; ++i) {
            if (!slots.at(i)->done && slots.at(i)->sync->awaitingAnswer())
                return true;
        }
        return false;
    };
    startMore = [&] {
        while (!stateFailed && running < maxParallel && next < qsizetype(slots.size()) && !serverBusy()) {
            Slot &slot = *slots.at(next);
            const int index = int(next++);
            ++running;
            CollectionSync::Mode mode;
            mode.forceDelete = m_options.forceDelete;
            mode.twoWay = !m_state.readOnly;
            mode.knownBefore = slot.knownBefore;
            mode.dryRun = m_options.dryRun;
            mode.policy = m_options.policy;
            slot.sync = std::make_unique<CollectionSync>(m_dir, collections.at(index), slot.synced,
                slot.report, *slot.journal, mode, [this, index](int done, int total) {
                    showProgress(index, done, total);
                });
            slot.sync->setAnswering([&context] {
                // Not from inside the answer's reader, but ahead of the rest
                // of that answer's data waiting in the event loop.
                context.post();
            });
            slot.sync->start([&finished, &slot] {
                finished(slot);
            });
        }
        if (running == 0)
            loop.quit();
    };
    startMore();
    if (running > 0)
        loop.exec();
    Output::endProgress();
    for (const auto &slot : slots) {
        if (!slot->done)
            continue;
        const RequestLog::Totals sent = RequestLog::totalsBelow(slot->key);
        slot->report.requests = sent.requests;
        slot->report.bytesReceived = sent.bytes;
        m_reports.append(slot->report);
    }
    if (stateFailed)
        return false;

    // Only removing collections changes the state after the last one saved it.
    const bool removed = removeGoneCollections(seen, complete);
    return m_options.dryRun || (saved && !removed) || saveState();
}

bool Syncer::removeGoneCollections(const QSet<QString> &seen, const QList<Quenor::Protocol> &complete)
{
    bool removed = false;
    for (const Quenor::Protocol protocol : complete) {
        QStringList gone;
        int known = 0;
        for (auto it = m_state.collections.cbegin(); it != m_state.collections.cend(); ++it) {
            if (it->url.protocol() != protocol)
                continue;
            ++known;
            if (!seen.contains(it.key()))
                gone.append(it.key());
        }
        if (gone.isEmpty())
            continue;
        if (gone.size() == known && !m_options.forceDelete) {
            m_problems.append(
                u"the server lists none of the %1 collections synced before (%2); none was removed "
                "(run with --force-delete to remove them here too)"_s.arg(
                    Formatting::protocolTitle(protocol), Texts::collections(known)));
            continue;
        }
        for (const QString &key : std::as_const(gone)) {
            CollectionReport report;
            report.url = key;
            report.folder = m_state.collections.value(key).folder;
            report.displayName = m_state.collections.value(key).displayName;
            if (m_options.dryRun) {
                report.deleted = int(m_state.collections.value(key).items.size());
                report.plan.append(u"would delete %1 here (gone on the server)"_s.arg(report.folder));
            } else {
                removeCollection(key, report);
            }
            m_reports.append(report);
            removed = true;
        }
    }
    return removed;
}

void Syncer::removeCollection(const QString &key, CollectionReport &report)
{
    const SyncedCollection synced = m_state.collections.value(key);
    const QDir folder(m_dir.filePath(synced.folder));
    if (MirrorFiles::isFolder(folder.path())) {
        for (auto it = synced.items.cbegin(); it != synced.items.cend(); ++it) {
            const QString path = folder.filePath(it->fileName);
            if (MirrorFiles::kindOf(path) == MirrorFiles::Kind::Missing)
                continue;
            if (MirrorFiles::removeIfUnchanged(path, it->contentHash)) {
                ++report.deleted;
            } else {
                ++report.skipped;
                report.problems.append(u"%1 was changed here or is not a plain file; kept"_s.arg(path));
            }
        }
        QFile::remove(folder.filePath(MirrorLayout::metadataFile()));
        for (const auto &[name, value] : { std::pair { MirrorLayout::displayNameFile(), synced.displayName },
                 std::pair { MirrorLayout::colorFile(), synced.color } }) {
            if (MirrorFiles::readFile(folder.filePath(name)) == MirrorLayout::metaFileContent(value))
                QFile::remove(folder.filePath(name));
        }
        // Only an empty folder goes: anything else in it is the user's.
        m_dir.rmdir(synced.folder);
    }
    m_state.collections.remove(key);
}

void Syncer::indexFolders()
{
    for (const SyncedCollection &c : std::as_const(m_state.collections))
        m_usedFolders.insert(c.folder.toCaseFolded());
    // Folders the state does not know, by the URL in their metadata: a
    // collection whose state was lost keeps its folder.
    QDirIterator it(m_dir.path(), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString path = it.next();
        if (m_usedFolders.contains(it.fileName().toCaseFolded()) || !MirrorFiles::isFolder(path))
            continue;
        const auto metadata = MirrorFiles::readFile(QDir(path).filePath(MirrorLayout::metadataFile()));
        const QString url
            = metadata ? QJsonDocument::fromJson(*metadata).object().value(u"url"_s).toString() : QString();
        if (!url.isEmpty())
            m_untrackedFolders.insert(url, it.fileName());
    }
}

QString Syncer::folderFor(const Quenor::DavCollection &collection)
{
    QString name = m_untrackedFolders.take(Session::display(collection.url().url()));
    if (name.isEmpty() || m_usedFolders.contains(name.toCaseFolded())) {
        QString segment = FileNames::lastSegment(collection.url().url());
        if (segment.isEmpty())
            segment = u"collection"_s;
        name = FileNames::sanitise(segment);
        // Servers that end a calendar and an address book alike (Cyrus:
        // ".../Default/") get folders a reader can tell apart.
        if (m_usedFolders.contains(name.toCaseFolded())) {
            const QString kind = collection.url().protocol() == Quenor::CardDav ? u"contacts"_s
                : collection.url().protocol() == Quenor::CalDav                 ? u"calendar"_s
                                                                                : u"groupdav"_s;
            name = FileNames::sanitise(name + u'-' + kind);
        }
        if (m_usedFolders.contains(name.toCaseFolded()))
            name = FileNames::disambiguate(name, collection.url().toDisplayString());
    }
    m_usedFolders.insert(name.toCaseFolded());
    return name;
}
