#include "collectionsync.h"

#include "../filenames.h"
#include "../formatting.h"
#include "../jobrunner.h"
#include "../texts.h"
#include "itembody.h"
#include "mirrorfiles.h"
#include "mirrorlayout.h"
#include "uploadcheck.h"

#include <Quenor/davitemfetchjob.h>
#include <Quenor/davitemsfetchjob.h>
#include <Quenor/davitemslistjob.h>
#include <Quenor/davitemsqueryjob.h>
#include <Quenor/davsynccollectionjob.h>
#include <Quenor/etagcache.h>
#include <Quenor/protocolinfo.h>

#include <QDirIterator>
#include <QJsonDocument>
#include <QTimer>

#include <utility>

using namespace Qt::StringLiterals;
using MirrorFiles::Kind;

namespace {

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    const auto defaultPort = [](const QUrl &url) {
        return url.scheme() == "https"_L1 ? 443 : 80;
    };
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

} // namespace

CollectionSync::CollectionSync(const QDir &root, const Quenor::DavCollection &collection,
    SyncedCollection &synced, CollectionReport &report, SyncJournal &journal, const Mode &mode,
    Progress progress)
    : m_root(root)
    , m_collection(collection)
    , m_synced(synced)
    , m_report(report)
    , m_journal(journal)
    , m_mode(mode)
    , m_forceDelete(mode.forceDelete)
    , m_progress(std::move(progress))
    , m_collectionUrl(collection.url().url())
    , m_keyPrefix(itemKeyPrefix(collection.url().toDisplayString()))
    , m_keyPrefixWithoutUser(itemKeyPrefix(synced.url.toDisplayString()))
{
    if (m_keyPrefixWithoutUser == m_keyPrefix)
        m_keyPrefixWithoutUser.clear();
}

QString CollectionSync::keyOf(const QString &url) const
{
    QString key = itemKey(url, m_keyPrefix, m_keyPrefixWithoutUser);
    // Kept until the end of the run, once per item: without the spare
    // capacity building the string left.
    key.squeeze();
    return key;
}

QString CollectionSync::keyOfUrl(const QUrl &url) const
{
    // What DavUrl::toDisplayString() gives for it.
    return keyOf(url.toDisplayString(QUrl::RemoveUserInfo));
}

void CollectionSync::problem(const QString &text)
{
    m_report.problems.append(text);
}

void CollectionSync::start(std::function<void()> done)
{
    m_done = std::move(done);
    m_awaiting = true;
    m_folder = m_root.filePath(m_synced.folder);
    m_progress(0, 0);
    m_storedToken = m_synced.syncToken;
    // A folder replaced by a link or a file is left to the download, which
    // says so: nothing in it counts as deleted here.
    const Kind folderKind = MirrorFiles::kindOf(m_folder);
    if (m_mode.twoWay && m_mode.knownBefore
        && (folderKind == Kind::Missing || MirrorFiles::isFolder(m_folder))) {
        const ItemBody::Kind kind = UploadCheck::kindOf(m_collection);
        const QString extension = kind == ItemBody::Kind::Contact ? u".vcf"_s
            : kind == ItemBody::Kind::Calendar                    ? u".ics"_s
                                                                  : QString();
        m_localChanges = findLocalChanges(m_folder, m_synced, extension);
        m_deletedHere = QSet<QString>(m_localChanges.deleted.cbegin(), m_localChanges.deleted.cend());
        if (!m_localChanges.isEmpty() && !m_mode.dryRun) {
            CollectionUpload::Settings settings;
            settings.root = m_root.path();
            settings.folder = m_synced.folder;
            settings.policy = m_mode.policy;
            settings.forceDelete = m_forceDelete;
            settings.keyOfUrl = [this](const QUrl &url) {
                return keyOfUrl(url);
            };
            settings.urlOfKey = [this](const QString &key) {
                QUrl url(key.contains(u'/') ? key : m_keyPrefix + key);
                url.setUserInfo(m_collectionUrl.userInfo());
                return url;
            };
            m_upload
                = std::make_unique<CollectionUpload>(m_collection, m_synced, m_report, m_journal, settings);
            if (!m_upload->start(m_localChanges, [this] {
                    uploaded();
                })) {
                complete();
            }
            return;
        }
    }
    download(false);
}

void CollectionSync::uploaded()
{
    if (m_upload->broken()) {
        complete();
        return;
    }
    download(m_upload->sentAny());
}

void CollectionSync::download(bool afterUpload)
{
    const bool reports = Quenor::ProtocolInfo::useMultiget(m_collection.url().protocol());
    const bool intact = !m_synced.items.isEmpty() && filesIntact();

    // An empty collection is listed every time: after a listing that named
    // nothing, only a listing can tell that it was right.
    if (!afterUpload && intact && unchanged()) {
        if (m_mode.dryRun) {
            plan({}, {});
            complete();
            return;
        }
        // A discovery that asked for the sync token only brings no CTag; as
        // unchanged as its token, the collection still has the stored one.
        if (m_collection.CTag().isEmpty())
            m_collection.setCTag(m_synced.ctag);
        // Unchanged by its CTag, the collection still is what the token the
        // discovery read with it describes: later runs can ask for changes.
        finish(m_storedToken.isEmpty() ? m_collection.syncToken() : m_storedToken, m_storedToken);
        complete();
    } else if (reports && m_synced.items.isEmpty() && !afterUpload && !m_mode.dryRun) {
        queryAll();
    } else if (reports && intact && !m_storedToken.isEmpty()) {
        // After this run's own uploads the changes are mostly those: their
        // data is not asked for again.
        syncChanges(!afterUpload && !m_mode.dryRun);
    } else if (reports && !m_collection.syncToken().isEmpty()) {
        listBySync();
    } else {
        listAll();
    }
}

bool CollectionSync::wanted(const QString &key, const Quenor::DavItem &item) const
{
    if (m_upload && m_upload->unsentDeletions().contains(key))
        return false;
    const auto known = m_synced.items.constFind(key);
    if (known == m_synced.items.cend() || item.etag().isEmpty() || item.etag().toUtf8() != known->etag)
        return true;
    // Deleted here: a dry run's plan, or a two-way run's deletion, has it.
    if (m_deletedHere.contains(key))
        return false;
    return MirrorFiles::kindOf(QDir(m_folder).filePath(known->fileName)) == Kind::Missing;
}

void CollectionSync::plan(const QList<Quenor::DavItem> &changed, const QStringList &gone)
{
    const auto shown = [this](const QString &name) -> QString {
        return m_synced.folder + u'/' + name;
    };
    const QSet<QString> editedHere(m_localChanges.edited.cbegin(), m_localChanges.edited.cend());
    QSet<QString> changedThere;
    for (const Quenor::DavItem &item : changed) {
        const QUrl url = item.url().url();
        const QString key = keyOfUrl(url);
        changedThere.insert(key);
        const auto known = m_synced.items.constFind(key);
        if (known == m_synced.items.cend()) {
            const ItemBody::Kind kind = UploadCheck::kindOf(m_collection);
            ++m_report.added;
            m_report.plan.append(u"would download %1 (new)"_s.arg(shown(FileNames::sanitise(
                FileNames::lastSegment(url), kind == ItemBody::Kind::Contact ? u".vcf"_s : u".ics"_s))));
        } else if (!editedHere.contains(key) && !m_deletedHere.contains(key)) {
            ++m_report.changed;
            m_report.plan.append(u"would download %1 (changed)"_s.arg(shown(known->fileName)));
        }
    }
    const QSet<QString> goneThere(gone.cbegin(), gone.cend());
    for (const QString &key : gone) {
        if (editedHere.contains(key))
            continue;
        ++m_report.deleted;
        m_report.plan.append(u"would delete %1 here"_s.arg(shown(m_synced.items.value(key).fileName)));
    }
    for (const QString &key : std::as_const(m_localChanges.edited)) {
        const QString name = m_synced.items.value(key).fileName;
        if (changedThere.contains(key)) {
            ++m_report.conflicts;
            m_report.plan.append(
                u"would keep both versions of %1 (changed here and on the server)"_s.arg(shown(name)));
        } else if (goneThere.contains(key)) {
            ++m_report.serverNew;
            m_report.plan.append(u"would upload %1 (new)"_s.arg(shown(name)));
        } else {
            ++m_report.serverChanged;
            m_report.plan.append(u"would upload %1 (changed)"_s.arg(shown(name)));
        }
    }
    for (const QString &name : std::as_const(m_localChanges.unnamable)) {
        ++m_report.failed;
        problem(u"%1: would not be sent: its name is not UTF-8; rename it"_s.arg(shown(name)));
    }
    for (const QString &name : std::as_const(m_localChanges.added)) {
        const auto data = MirrorFiles::readFile(QDir(m_folder).filePath(name));
        const QString why = data
            ? UploadCheck::problem(*data, UploadCheck::kindOf(m_collection), m_collection.contentTypes())
            : u"it cannot be read"_s;
        if (!why.isEmpty()) {
            ++m_report.failed;
            problem(u"%1: would not be sent: %2"_s.arg(shown(name), why));
            continue;
        }
        ++m_report.serverNew;
        m_report.plan.append(u"would upload %1 (new)"_s.arg(shown(name)));
    }
    if (m_localChanges.tracked > 0 && m_localChanges.deleted.size() == m_localChanges.tracked
        && !m_forceDelete) {
        m_report.error = u"every item synced before is gone here; nothing would be deleted on the server "
                         "without --force-delete"_s;
        return;
    }
    for (const QString &key : std::as_const(m_localChanges.deleted)) {
        const QString name = m_synced.items.value(key).fileName;
        if (changedThere.contains(key)) {
            ++m_report.conflicts;
            m_report.plan.append(
                u"would keep both versions of %1 (deleted here, changed on the server)"_s.arg(shown(name)));
        } else if (!goneThere.contains(key)) {
            ++m_report.serverDeleted;
            m_report.plan.append(u"would delete %1 on the server"_s.arg(shown(name)));
        }
    }
}

void CollectionSync::complete()
{
    m_awaiting = false;
    // What only this collection's run needed goes now, not when the whole
    // sync ends.
    m_usedNames = {};
    m_untracked = {};
    m_present = {};
    m_indexed = false;
    m_receivedNotStored = {};
    // Always from the event loop, never inside start().
    QTimer::singleShot(0, [done = std::exchange(m_done, {})] {
        done();
    });
}

bool CollectionSync::filesIntact() const
{
    const QDir folder(m_folder);
    for (const SyncedItem &item : std::as_const(m_synced.items)) {
        if (MirrorFiles::kindOf(folder.filePath(item.fileName)) == Kind::Missing)
            return false;
    }
    return true;
}

bool CollectionSync::unchanged() const
{
    // The token and CTag come from the discovery, read before anything of
    // this run: a change after it is seen next time.
    if (!m_synced.syncToken.isEmpty())
        return m_collection.syncToken() == m_synced.syncToken;
    return !m_synced.ctag.isEmpty() && m_collection.CTag() == m_synced.ctag;
}

bool CollectionSync::prepareFolder(bool *created)
{
    QString folderError;
    *created = MirrorFiles::kindOf(m_folder) == Kind::Missing;
    if (!MirrorFiles::ensureFolder(m_folder, &folderError)) {
        m_report.error = folderError;
        return false;
    }
    // Under our lock, temporary files can only be left from a run that died.
    MirrorFiles::removeLeftovers(m_folder);
    for (const SyncedItem &item : std::as_const(m_synced.items))
        m_usedNames.insert(item.fileName);
    if (m_synced.items.isEmpty())
        indexUntrackedFiles();
    return true;
}

bool CollectionSync::guardAgainstEmptying(int gone)
{
    // A collection that suddenly lists none of its items is more likely a
    // server fault, a wrong account or a restore gone wrong than a user who
    // deleted everything: ask before acting on it.
    if (gone == 0 || gone != m_synced.items.size() || m_forceDelete)
        return true;
    m_report.error = u"the server lists none of the %1 synced before; nothing was changed "
                     "(run with --force-delete to delete them here too)"_s.arg(Texts::items(gone));
    return false;
}

void CollectionSync::queryAll()
{
    m_before = m_report;
    m_batch = std::make_unique<MirrorFiles::Batch>();
    if (MirrorFiles::kindOf(m_folder) == Kind::Missing) {
        // A folder of its own, which appears whole once the answer was read.
        QString error;
        if (!m_batch->stageIntoNewFolder(m_folder, &error)) {
            m_batch.reset();
            m_report.error = error;
            complete();
            return;
        }
        m_indexed = true; // every name is free
    } else if (!prepareFolder(&m_createdFolder)) {
        m_batch.reset();
        complete();
        return;
    }
    m_query = makeJob<Quenor::DavItemsQueryJob>(m_collection.url());
    m_query->setKeepItems(false);
    QObject::connect(m_query.get(), &Quenor::DavItemsQueryJob::itemReceived, m_query.get(),
        [this](const Quenor::DavItem &item) {
            received(item);
        });
    m_deferred = true;
    JobRunner::start(m_query.get(), [this] {
        queryDone();
    });
}

void CollectionSync::queryDone()
{
    m_deferred = false;
    if (m_query->error()) {
        // Nothing of an answer not read to its end stays: the temporary
        // files go, the state learns nothing, a folder made for it goes.
        m_batch.reset();
        m_pending = {};
        m_synced.items.clear(); // empty before the query
        m_received = 0;
        m_storedDeferred = 0;
        m_receivedNotStored = {};
        m_withoutData.clear();
        m_refused.clear();
        m_usedNames = {};
        m_untracked = {};
        m_present = {};
        m_indexed = false;
        m_foreign = 0;
        m_notWritten = 0;
        m_writesFailed = false;
        m_report = m_before;
        if (m_createdFolder)
            m_root.rmdir(m_synced.folder);
        // A server that answers the query with an error status may just not
        // know it; one that broke off or sent junk is no better at listings.
        if (m_query->latestResponseCode() >= 400) {
            listAll();
            return;
        }
        m_report.error = u"listing failed, nothing changed: "_s + m_query->errorText().simplified();
        complete();
        return;
    }
    flushDeferred();
    m_receivedNotStored = {};

    // Items the server listed without their data: one multiget for them.
    fetch(std::exchange(m_withoutData, {}), [this] {
        storeFetched(m_wanted, m_fetched, m_fetchError);
        m_batch.reset();
        finish(m_collection.syncToken(), QString());
        complete();
    });
}

void CollectionSync::received(const Quenor::DavItem &item)
{
    if (std::exchange(m_awaiting, false) && m_answering)
        m_answering();
    // Its URL is built once: a DavUrl makes a new one each time it is asked.
    const QUrl url = item.url().url();
    const QString key = keyOfUrl(url);
    // The state was empty before the query: what it holds now was received.
    const auto known = std::as_const(m_synced.items).lowerBound(key);
    if ((known != m_synced.items.cend() && known.key() == key) || m_receivedNotStored.contains(key))
        return;
    ++m_received;
    // An href may name any server; fetching it there would hand it our
    // credentials.
    if (!sameOrigin(url, m_collectionUrl)) {
        ++m_foreign;
    } else if (item.data().isEmpty()) {
        m_withoutData.append(Quenor::DavItem(item.url(), item.contentType(), QByteArray(), item.etag()));
    } else if (const QString why = ItemBody::problem(item.data(), UploadCheck::kindOf(m_collection));
               !why.isEmpty()) {
        ++m_refused[why];
    } else if (m_writesFailed) {
        ++m_notWritten;
    } else if (store(key, url, item, item, known)) {
        m_progress(m_received, m_received);
        return;
    }
    m_receivedNotStored.insert(key);
    m_progress(m_received, m_received);
}

void CollectionSync::syncChanges(bool withData)
{
    m_changes = makeJob<Quenor::DavSyncCollectionJob>(m_collection.url(), m_synced.syncToken);
    m_changesWithData = withData;
    m_changes->setFetchData(withData);
    JobRunner::start(m_changes.get(), [this] {
        changesDone();
    });
}

void CollectionSync::changesDone()
{
    const Quenor::DavSyncCollectionJob *job = m_changes.get();
    if (job->error()) {
        // An expired token or a server without the report: a full listing,
        // once, and the token the discovery brought. Some servers
        // (Xandikos) answer a token they do not know with a 500.
        if (job->error() == Quenor::ErrSyncTokenInvalid || job->error() == Quenor::ErrSyncNotSupported
            || job->latestResponseCode() >= 400) {
            listAll();
            return;
        }
        m_report.error = u"listing failed, nothing changed: "_s + job->errorText().simplified();
        complete();
        return;
    }

    QStringList gone;
    const QStringList removed = job->removedItems();
    for (const QString &url : removed) {
        const QString key = keyOf(url);
        if (m_synced.items.contains(key))
            gone.append(key);
    }
    QList<Quenor::DavItem> wantedItems;
    for (const Quenor::DavItem &item : job->changedItems()) {
        if (!sameOrigin(item.url().url(), m_collectionUrl))
            ++m_foreign;
        else if (wanted(keyOfUrl(item.url().url()), item))
            wantedItems.append(item);
    }
    if (m_mode.dryRun) {
        plan(wantedItems, gone);
        complete();
        return;
    }
    bool created = false;
    if (!guardAgainstEmptying(int(gone.size())) || !prepareFolder(&created)) {
        complete();
        return;
    }
    const QString token = job->syncToken();
    const auto store = [this, gone, token] {
        m_batch = std::make_unique<MirrorFiles::Batch>();
        storeFetched(m_wanted, m_fetched, m_fetchError);
        m_batch.reset();
        removeGone(gone);
        finish(token, m_storedToken);
        complete();
    };
    if (!m_changesWithData) {
        fetch(wantedItems, store);
        return;
    }
    // The job fetched what the report left without data; what has none
    // still could not be fetched.
    m_wanted = wantedItems;
    m_fetched = wantedItems;
    m_fetchError.clear();
    store();
}

void CollectionSync::listAll()
{
    // The listing is compared with the state here, not through the cache:
    // an item listed without an etag must count as changed.
    m_list = makeJob<Quenor::DavItemsListJob>(m_collection.url(), std::make_shared<Quenor::EtagCache>());
    JobRunner::start(m_list.get(), [this] {
        listDone();
    });
}

void CollectionSync::listBySync()
{
    // Every item with its etag, and a token that describes exactly that
    // listing: later runs ask for changes only. On Radicale also far
    // quicker than the etag queries, which parse every item.
    m_changes = makeJob<Quenor::DavSyncCollectionJob>(m_collection.url(), QString());
    JobRunner::start(m_changes.get(), [this] {
        const Quenor::DavSyncCollectionJob *job = m_changes.get();
        if (job->error()) {
            if (job->error() == Quenor::ErrSyncNotSupported || job->latestResponseCode() >= 400) {
                listAll();
                return;
            }
            m_report.error = u"listing failed, nothing changed: "_s + job->errorText().simplified();
            complete();
            return;
        }
        const QList<Quenor::DavItem> items = job->changedItems();
        const QString token = job->syncToken();
        m_changes.reset();
        listed(items, token);
    });
}

void CollectionSync::listDone()
{
    if (m_list->error()) {
        m_report.error = u"listing failed, nothing changed: "_s + m_list->errorText().simplified();
        complete();
        return;
    }
    const QList<Quenor::DavItem> items = m_list->items();
    m_list.reset();
    listed(items, m_collection.syncToken());
}

void CollectionSync::listed(const QList<Quenor::DavItem> &items, const QString &token)
{
    QSet<QString> listedKeys;
    QList<Quenor::DavItem> wanted;
    for (const Quenor::DavItem &item : items) {
        const QUrl url = item.url().url();
        const QString key = keyOfUrl(url);
        listedKeys.insert(key);
        if (!sameOrigin(url, m_collectionUrl)) {
            ++m_foreign;
            continue;
        }
        if (this->wanted(key, item))
            wanted.append(item);
    }

    QStringList gone;
    for (auto it = m_synced.items.cbegin(); it != m_synced.items.cend(); ++it) {
        if (!listedKeys.contains(it.key()))
            gone.append(it.key());
    }
    if (m_mode.dryRun) {
        plan(wanted, gone);
        complete();
        return;
    }
    bool created = false;
    if (!guardAgainstEmptying(int(gone.size())) || !prepareFolder(&created)) {
        complete();
        return;
    }
    fetch(wanted, [this, gone, token] {
        m_batch = std::make_unique<MirrorFiles::Batch>();
        storeFetched(m_wanted, m_fetched, m_fetchError);
        m_batch.reset();
        removeGone(gone);
        finish(token, QString());
        complete();
    });
}

void CollectionSync::storeFetched(
    const QList<Quenor::DavItem> &wanted, const QList<Quenor::DavItem> &fetched, const QString &fetchError)
{
    QHash<QString, Quenor::DavItem> byKey;
    for (const Quenor::DavItem &item : fetched) {
        if (!item.data().isEmpty())
            byKey.insert(keyOfUrl(item.url().url()), item);
    }
    int notFetched = 0;
    for (const Quenor::DavItem &item : wanted) {
        const QUrl url = item.url().url();
        const auto it = byKey.constFind(keyOfUrl(url));
        if (it == byKey.cend()) {
            ++notFetched;
            continue;
        }
        const QString why = ItemBody::problem(it->data(), UploadCheck::kindOf(m_collection));
        if (!why.isEmpty()) {
            ++m_refused[why];
            continue;
        }
        if (m_writesFailed) {
            ++m_notWritten;
            continue;
        }
        store(it.key(), url, item, *it, std::as_const(m_synced.items).lowerBound(it.key()));
    }
    flush();
    reportLeftOut(notFetched, fetchError);
}

void CollectionSync::reportLeftOut(int notFetched, const QString &fetchError)
{
    if (m_foreign > 0) {
        m_report.skipped += m_foreign;
        problem(u"%1 on another server were not fetched"_s.arg(Texts::items(m_foreign)));
        m_foreign = 0;
    }
    if (notFetched > 0) {
        m_report.failed += notFetched;
        problem(u"%1 items could not be fetched%2"_s.arg(notFetched)
                    .arg(fetchError.isEmpty() ? QString() : u": "_s + fetchError.simplified()));
    }
    for (auto it = m_refused.cbegin(); it != m_refused.cend(); ++it) {
        m_report.failed += it.value();
        problem(u"%1 not written: %2; the previous copies stay"_s.arg(Texts::items(it.value()), it.key()));
    }
    m_refused.clear();
    if (m_notWritten > 0) {
        m_report.failed += m_notWritten;
        problem(u"%1 not written after the error above"_s.arg(Texts::items(m_notWritten)));
        m_notWritten = 0;
    }
}

void CollectionSync::finish(const QString &token, const QString &tokenIfIncomplete)
{
    // Token and CTag vouch for the files only when every item made it; the
    // state is saved after the files, so they never describe more than is
    // on disk.
    const bool complete = m_report.complete();
    writeMetadata();
    m_synced.displayName = m_collection.displayName();
    m_synced.color = Formatting::colorText(m_collection.color());
    m_synced.syncToken = complete ? token : tokenIfIncomplete;
    m_synced.ctag = complete ? m_collection.CTag() : QString();
}

void CollectionSync::fetch(const QList<Quenor::DavItem> &wanted, std::function<void()> then)
{
    m_wanted = wanted;
    m_fetched.clear();
    m_single.clear();
    m_fetchError.clear();
    m_nextBatch = 0;
    m_fetchDone = std::move(then);
    m_progress(0, int(wanted.size()));
    if (!Quenor::ProtocolInfo::useMultiget(m_collection.url().protocol())) {
        m_single = wanted;
        m_nextBatch = wanted.size();
    }
    fetchNext();
}

void CollectionSync::fetchNext()
{
    const int total = int(m_wanted.size());
    if (m_nextBatch < m_wanted.size()) {
        const QList<Quenor::DavItem> batch = m_wanted.mid(m_nextBatch, batchSize);
        m_nextBatch += batch.size();
        QStringList urls;
        for (const Quenor::DavItem &item : batch)
            urls.append(item.url().toDisplayString());
        m_multiget = makeJob<Quenor::DavItemsFetchJob>(m_collection.url(), urls);
        JobRunner::start(m_multiget.get(), [this, batch, total] {
            const bool ok = m_multiget->error() == 0;
            if (!ok && m_fetchError.isEmpty())
                m_fetchError = m_multiget->errorText();
            for (const Quenor::DavItem &item : batch) {
                const Quenor::DavItem got
                    = ok ? m_multiget->item(item.url().toDisplayString()) : Quenor::DavItem();
                if (got.data().isEmpty())
                    m_single.append(item); // the server left it out: try it alone
                else
                    m_fetched.append(got);
            }
            m_progress(int(m_fetched.size()), total);
            fetchNext();
        });
        return;
    }
    if (!m_single.isEmpty()) {
        m_get = makeJob<Quenor::DavItemFetchJob>(m_single.takeFirst());
        JobRunner::start(m_get.get(), [this, total] {
            if (!m_get->error())
                m_fetched.append(m_get->item());
            else if (m_fetchError.isEmpty())
                m_fetchError = m_get->errorText();
            m_progress(int(m_fetched.size()), total);
            fetchNext();
        });
        return;
    }
    std::exchange(m_fetchDone, {})();
}

void CollectionSync::indexUntrackedFiles()
{
    // A mirror whose state was lost or is being rebuilt: files that already
    // hold exactly what the server has are adopted instead of duplicated.
    // Every name in the folder is noted: a name not among them needs no look
    // on disk (an empty folder, a first sync's, needs none at all), and one
    // taken meanwhile fails the rename instead of being replaced.
    m_indexed = true;
    QDirIterator it(m_folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString path = it.next();
        m_present.insert(it.fileName());
        if (it.fileName().startsWith(u'.') || MirrorFiles::kindOf(path) != Kind::File)
            continue;
        if (const auto hash = MirrorFiles::fileHash(path))
            m_untracked.insert(*hash, it.fileName());
    }
}

bool CollectionSync::chooseName(const Quenor::DavUrl &itemUrl, const QString &wanted, const QByteArray &hash,
    QString *name, bool *alreadyThere)
{
    *alreadyThere = false;
    const auto adopted = m_untracked.constFind(hash);
    if (adopted != m_untracked.cend() && !m_usedNames.contains(*adopted)) {
        *name = *adopted;
        *alreadyThere = true;
        return true;
    }
    QString candidate = wanted;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (attempt == 1)
            candidate = FileNames::disambiguate(wanted, itemUrl.toDisplayString());
        else if (attempt > 1)
            candidate = FileNames::disambiguate(wanted, itemUrl.toDisplayString() + QString::number(attempt));
        if (m_usedNames.contains(candidate))
            continue;
        // Nearly every name of a first sync is free by the index alone.
        if (m_indexed && !m_present.contains(candidate)) {
            *name = candidate;
            return true;
        }
        const QString path = QDir(m_folder).filePath(candidate);
        const Kind kind = MirrorFiles::kindOf(path);
        if (kind == Kind::Missing) {
            *name = candidate;
            return true;
        }
        // A file of the user's with this name stays; so does anything that
        // is not a plain file. Only the very content we would write is ours.
        if (kind == Kind::File && MirrorFiles::fileHash(path) == hash) {
            *name = candidate;
            *alreadyThere = true;
            return true;
        }
    }
    return false;
}

bool CollectionSync::store(const QString &key, const QUrl &listedUrl, const Quenor::DavItem &listed,
    const Quenor::DavItem &fetched, Items::const_iterator known)
{
    const QByteArray hash = MirrorFiles::contentHash(fetched.data());
    SyncedItem entry;
    entry.etag = (fetched.etag().isEmpty() ? listed.etag() : fetched.etag()).toUtf8();
    entry.etag.squeeze(); // toUtf8() leaves room for three bytes a character
    entry.contentHash = hash;

    const bool isNew = known == m_synced.items.cend() || known.key() != key;
    bool alreadyThere = false;
    if (!isNew) {
        entry.fileName = known->fileName;
        const QString path = QDir(m_folder).filePath(entry.fileName);
        switch (MirrorFiles::kindOf(path)) {
        case Kind::Other:
            ++m_report.skipped;
            problem(u"%1 is not a plain file (a link or folder is in its place); left alone"_s.arg(path));
            return false;
        case Kind::File: {
            const std::optional<QByteArray> onDisk = MirrorFiles::fileHash(path);
            if (onDisk == hash) {
                alreadyThere = true;
            } else if (onDisk != known->contentHash) {
                ++m_report.skipped;
                problem(u"%1 was changed here since the last sync; left alone"_s.arg(path));
                return false;
            }
            break;
        }
        case Kind::Missing:
            break;
        }
    } else {
        const QString wanted = FileNames::sanitise(FileNames::lastSegment(listedUrl),
            ItemBody::extension(fetched.data(), UploadCheck::kindOf(m_collection)));
        if (!chooseName(listed.url(), wanted, hash, &entry.fileName, &alreadyThere)) {
            ++m_report.skipped;
            problem(u"no free file name for %1 in %2"_s.arg(wanted, m_folder));
            return false;
        }
        // Mostly the item's name is the file's: one text for both.
        if (entry.fileName == key)
            entry.fileName = key;
        else
            entry.fileName.squeeze();
        m_usedNames.insert(entry.fileName);
    }

    if (alreadyThere) {
        // Nothing to write: the state learns the etag (and, for a file that
        // was there already, that it is ours).
        if (m_deferred) {
            m_synced.items.insert(known, key, entry);
            ++m_storedDeferred;
            return true;
        }
        m_synced.items.insert(known, key, entry);
        if (isNew)
            ++m_report.added;
        return true;
    }
    QString error;
    // A new name was free when chosen; whatever takes it meanwhile is not ours.
    const auto target = isNew ? MirrorFiles::Batch::NewName : MirrorFiles::Batch::Replace;
    if (!m_batch->stage(m_folder, entry.fileName, fetched.data(), &error, target)) {
        // The batch is gone with it: its items count as not written.
        const qsizetype dropped
            = m_deferred ? dropNotCommitted() : m_pending.removeIf([](const Pending &pending) {
                  return pending.written;
              });
        m_notWritten += int(dropped) + 1;
        m_writesFailed = true;
        problem(error);
        return false;
    }
    if (m_deferred) {
        m_synced.items.insert(known, key, entry);
        ++m_storedDeferred;
        return true;
    }
    m_pending.append({ key, entry, isNew, true });
    if (m_batch->size() >= batchSize)
        flush();
    return true;
}

int CollectionSync::dropNotCommitted()
{
    const QStringList paths = m_batch->notCommitted();
    if (paths.isEmpty())
        return 0;
    QSet<QString> names;
    for (const QString &path : paths)
        names.insert(QFileInfo(path).fileName());
    const qsizetype before = m_synced.items.size();
    m_synced.items.removeIf([this, &names](const auto &it) {
        if (!names.contains(it.value().fileName))
            return false;
        m_receivedNotStored.insert(it.key()); // still received once
        return true;
    });
    const int dropped = int(before - m_synced.items.size());
    m_storedDeferred -= dropped;
    return dropped;
}

void CollectionSync::flushDeferred()
{
    QString error;
    const bool ok = m_batch->commit(&error);
    if (!ok) {
        m_notWritten += dropNotCommitted();
        m_writesFailed = true;
        problem(error);
    }
    m_report.added += m_storedDeferred;
    m_storedDeferred = 0;
    // The state was empty before the query: every item is one just placed.
    if (m_mode.twoWay) {
        const QDir folder(m_folder);
        for (SyncedItem &item : m_synced.items)
            stamp(folder, item);
    }
}

void CollectionSync::stamp(const QDir &folder, SyncedItem &item) const
{
    // Taken now, the next run need not read the file to see it unchanged;
    // only two-way runs look.
    if (const std::optional<FileStamp> stamp = stampOf(folder.filePath(item.fileName)))
        item.stamp = *stamp;
}

void CollectionSync::flush()
{
    if (m_pending.isEmpty())
        return;
    QString error;
    const bool ok = m_batch->commit(&error);
    // The written ones were staged in this order; the first `committed` of
    // them were renamed into place.
    qsizetype renamed = m_batch->committed();
    const QDir folder(m_folder);
    for (Pending &pending : m_pending) {
        if (pending.written && renamed-- <= 0) {
            ++m_notWritten;
            continue;
        }
        if (m_mode.twoWay)
            stamp(folder, pending.entry);
        m_synced.items.insert(pending.key, pending.entry);
        if (pending.isNew)
            ++m_report.added;
        else if (pending.written)
            ++m_report.changed;
    }
    m_pending = {};
    if (!ok) {
        m_writesFailed = true;
        problem(error);
    }
}

void CollectionSync::removeGone(const QStringList &gone)
{
    for (const QString &key : gone) {
        const SyncedItem item = m_synced.items.take(key);
        const QString path = QDir(m_folder).filePath(item.fileName);
        const Kind kind = MirrorFiles::kindOf(path);
        if (kind == Kind::Missing
            || (kind == Kind::File && MirrorFiles::removeIfUnchanged(path, item.contentHash))) {
            ++m_report.deleted;
            continue;
        }
        // Changed here, or not a plain file: the user's now, and it stays.
        ++m_report.skipped;
        problem(kind == Kind::File ? u"%1 is gone on the server but was changed here; kept"_s.arg(path)
                                   : u"%1 is not a plain file; left alone"_s.arg(path));
    }
}

void CollectionSync::writeMetadata()
{
    const QByteArray data
        = QJsonDocument(Formatting::collectionJson(m_collection)).toJson(QJsonDocument::Indented);
    const QString path = QDir(m_folder).filePath(MirrorLayout::metadataFile());
    QString error;
    if (MirrorFiles::kindOf(path) == Kind::Other) {
        problem(u"%1 is not a plain file; left alone"_s.arg(path));
        ++m_report.skipped;
    } else if (!MirrorFiles::writeFile(m_folder, MirrorLayout::metadataFile(), data, &error)) {
        ++m_report.failed;
        problem(error);
    }

    // The vdir files follow the server, unless someone else wrote them: a
    // file that no longer holds what the last sync put there is theirs.
    const auto updateMeta = [this](const QString &name, const QString &previous, const QString &current) {
        const QString metaPath = QDir(m_folder).filePath(name);
        const Kind kind = MirrorFiles::kindOf(metaPath);
        if (kind == Kind::Other
            || (kind == Kind::File
                && MirrorFiles::readFile(metaPath) != MirrorLayout::metaFileContent(previous)))
            return;
        QString metaError;
        if (current.isEmpty()) {
            if (kind == Kind::File)
                QFile::remove(metaPath);
        } else if (!MirrorFiles::writeFile(
                       m_folder, name, MirrorLayout::metaFileContent(current), &metaError)) {
            ++m_report.failed;
            problem(metaError);
        }
    };
    updateMeta(MirrorLayout::displayNameFile(), m_synced.displayName, m_collection.displayName());
    updateMeta(MirrorLayout::colorFile(), m_synced.color, Formatting::colorText(m_collection.color()));
}
