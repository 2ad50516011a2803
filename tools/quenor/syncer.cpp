/*
 * Mirrors the collections found at a URL into one folder, a subfolder for each, in one direction:
 * files are written and removed to follow the server. run() takes the lock, loads the state and
 * discovers the collections, then syncCollection() lists each against the etags of the last run,
 * removes what is gone, and fetches and writes what changed. It works on a copy of the
 * collection's record, which run() puts back into m_state and saves before the next one starts.
 * Collections missing from the server are removed last, and only after a discovery without errors.
 */
#include "syncer.h"

#include "filenames.h"
#include "formatting.h"
#include "jobrunner.h"
#include "output.h"
#include "session.h"

#include <Quenor/davcollectionsmultifetchjob.h>
#include <Quenor/davitemfetchjob.h>
#include <Quenor/davitemsfetchjob.h>
#include <Quenor/davitemslistjob.h>
#include <Quenor/etagcache.h>
#include <Quenor/protocolinfo.h>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QSaveFile>
#include <QSet>

using namespace Qt::StringLiterals;

namespace {

const QString metadataName = u".collection.json"_s;

Quenor::DavUrl withoutUserInfo(const Quenor::DavUrl &url)
{
    return Quenor::DavUrl(url.url().adjusted(QUrl::RemoveUserInfo), url.protocol());
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    const auto defaultPort = [](const QUrl &url) {
        return url.scheme() == "https"_L1 ? 443 : 80;
    };
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

// The body decides first, leading white space aside; the collection's content types are asked only
// when it starts as neither format.
QString extensionFor(const Quenor::DavCollection &collection, const QByteArray &data)
{
    const QByteArray start = data.trimmed().left(32).toUpper();
    if (start.startsWith("BEGIN:VCARD"))
        return u".vcf"_s;
    if (start.startsWith("BEGIN:VCALENDAR"))
        return u".ics"_s;
    return collection.contentTypes().testFlag(Quenor::DavCollection::Contacts) ? u".vcf"_s : u".ics"_s;
}

} // namespace

Syncer::Syncer(const QUrl &url, const QList<Quenor::Protocol> &protocols, const QString &dir)
    : m_url(url), m_protocols(protocols), m_dir(dir)
{ }

bool Syncer::saveState(QString *error)
{
    return m_state.save(m_dir.filePath(SyncState::fileName()), error);
}

// The index counts from 0, the message from 1.
void Syncer::showProgress(int done, int total)
{
    Output::progress(u"collection %1 of %2: %3 of %4 items"_s.arg(m_collectionIndex + 1)
                         .arg(m_collectionCount)
                         .arg(done)
                         .arg(total));
}

bool Syncer::run()
{
    if (!m_dir.mkpath(u"."_s)) {
        m_error = u"cannot create the folder %1"_s.arg(m_dir.path());
        return false;
    }
    // Made absolute once the folder exists, so that later paths and messages do not depend on the
    // working directory.
    m_dir.setPath(m_dir.absolutePath());
    // Two syncs into one folder would overwrite each other's state.
    QLockFile lock(m_dir.filePath(SyncState::fileName() + u".lock"_s));
    // With 0 a lock never counts as stale by its age, so a long run keeps it; QLockFile can still
    // tell when the process that held it is gone.
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
        m_error = u"another sync into %1 is running"_s.arg(m_dir.path());
        return false;
    }
    QString error;
    if (!m_state.load(m_dir.filePath(SyncState::fileName()), &error)) {
        Output::error(error + u"; fetching everything again"_s);
    }
    // A mirror of another server or account: syncing it here would delete
    // its files as "gone on the server".
    const QString source
        = m_url.adjusted(QUrl::RemoveUserInfo | QUrl::StripTrailingSlash | QUrl::NormalizePathSegments)
              .toDisplayString();
    if (!m_state.source.isEmpty() && m_state.source != source) {
        m_error = u"%1 mirrors %2, not %3; use another folder"_s.arg(m_dir.path(), m_state.source, source);
        return false;
    }
    m_state.source = source;

    // The same URL is tried with every protocol asked for, in one job.
    QList<Quenor::DavUrl> urls;
    for (const Quenor::Protocol protocol : std::as_const(m_protocols))
        urls.append(Quenor::DavUrl(m_url, protocol));
    auto discovery = makeJob<Quenor::DavCollectionsMultiFetchJob>(urls);
    Output::progress(u"discovering collections..."_s);
    const bool discovered = JobRunner::run(discovery.get());
    Output::endProgress();
    QList<Quenor::DavCollection> collections;
    QSet<QString> seen;
    // A collection reported more than once is synced once, as first found. `seen` is used again
    // below to tell which known collections the server no longer has.
    for (const Quenor::DavCollection &collection : discovery->collections()) {
        const QString key = collection.url().toDisplayString();
        if (!seen.contains(key)) {
            seen.insert(key);
            collections.append(collection);
        }
    }
    // Ends the run before anything in the folder or the saved state is changed.
    if (!discovered && collections.isEmpty()) {
        m_error = discovery->errorText().trimmed().isEmpty()
            ? u"collection discovery failed (error %1)"_s.arg(discovery->error())
            : discovery->errorText();
        return false;
    }
    if (!discovered) {
        // Part of the discovery failed: sync what was found, but do not take
        // the missing collections for deleted.
        Output::error(u"collection discovery: "_s + discovery->errorText());
    }

    m_collectionCount = int(collections.size());
    for (m_collectionIndex = 0; m_collectionIndex < m_collectionCount; ++m_collectionIndex) {
        const Quenor::DavCollection &collection = collections.at(m_collectionIndex);
        const QString key = collection.url().toDisplayString();
        SyncedCollection synced = m_state.collections.value(key);
        const bool known = m_state.collections.contains(key);
        // The folder is chosen once and then kept in the state, so a known collection stays where
        // it is whatever else turns up later.
        if (!known) {
            synced.url = withoutUserInfo(collection.url());
            synced.folder = folderFor(key, collection.url().url());
        }
        CollectionReport report;
        report.url = key;
        report.folder = synced.folder;
        report.displayName = collection.displayName();
        syncCollection(collection, synced, report);
        // Put back even when the sync failed, since some items may have been written or removed by
        // then. It also has to happen before the next new collection calls folderFor(), which
        // looks here for the names in use.
        m_state.collections.insert(key, synced);
        // Saved after each collection, so a run killed later loses at most the records of the one
        // it was working on. A failed save shows in the report only if no earlier error is there.
        if (!saveState(&error) && report.error.isEmpty())
            report.error = error;
        m_reports.append(report);
    }
    Output::endProgress();

    if (discovered) {
        // A copy of the keys, because removeCollection() takes entries out of the map.
        const QStringList known = m_state.collections.keys();
        for (const QString &key : known) {
            if (seen.contains(key))
                continue;
            CollectionReport report;
            report.url = key;
            report.folder = m_state.collections.value(key).folder;
            report.displayName = m_state.collections.value(key).displayName;
            removeCollection(key, report);
            m_reports.append(report);
        }
        if (!saveState(&error)) {
            m_error = error;
            return false;
        }
    }
    // A partly failed discovery fails the run even though what was found has been synced. Errors
    // of single collections do not: they are in m_reports only.
    if (!discovered)
        m_error = discovery->errorText();
    return discovered;
}

QString Syncer::folderFor(const QString &key, const QUrl &url)
{
    QString segment = FileNames::lastSegment(url);
    if (segment.isEmpty())
        segment = u"collection"_s;
    QString name = FileNames::sanitise(segment);
    QSet<QString> used;
    for (const SyncedCollection &c : std::as_const(m_state.collections))
        used.insert(c.folder.toCaseFolded());
    // Compared without case, as "Work" and "work" would be one folder on some file systems. The
    // key then makes the second name differ.
    if (used.contains(name.toCaseFolded()))
        name = FileNames::disambiguate(name, key);
    return name;
}

bool Syncer::syncCollection(
    const Quenor::DavCollection &collection, SyncedCollection &synced, CollectionReport &report)
{
    const QDir folder(m_dir.filePath(synced.folder));

    // The cache holds what is on disk: an item whose file went missing
    // (deleted by hand, or never written) counts as changed and is fetched.
    auto cache = std::make_shared<Quenor::EtagCache>();
    for (auto it = synced.items.cbegin(); it != synced.items.cend(); ++it) {
        if (QFileInfo::exists(folder.filePath(it->fileName)))
            cache->setEtag(it.key(), it->item.etag());
    }

    showProgress(0, 0);
    auto list = makeJob<Quenor::DavItemsListJob>(collection.url(), cache);
    // Must return before the deletions below: without a listing every item would look gone.
    if (!JobRunner::run(list.get())) {
        report.error = list->errorText();
        return false;
    }

    QSet<QString> listed;
    for (const Quenor::DavItem &item : list->items())
        listed.insert(item.url().toDisplayString());

    // Gone from the server: whatever we hold that the listing did not name.
    const QStringList known = synced.items.keys();
    // Iterates over a copy of the keys, as removeItem() erases from synced.items.
    for (const QString &key : known) {
        if (!listed.contains(key)) {
            removeItem(synced, key);
            ++report.deleted;
        }
    }

    // An href may name any server; the listing gives it our credentials.
    // Fetch only items on the collection's own server.
    QList<Quenor::DavItem> changed;
    // Foreign items are left out of `changed`, so they are counted apart and not as failed. They
    // stay in `listed`, so a file already held for one is not deleted.
    int foreign = 0;
    for (const Quenor::DavItem &item : list->changedItems()) {
        if (sameOrigin(item.url().url(), collection.url().url()))
            changed.append(item);
        else
            ++foreign;
    }
    QString fetchError;
    const QList<Quenor::DavItem> fetched = fetchItems(collection.url(), changed, &fetchError);
    // Looked up by URL, since results come in another order than asked for when some items had to
    // be fetched singly.
    QHash<QString, Quenor::DavItem> fetchedByKey;
    for (const Quenor::DavItem &item : fetched)
        fetchedByKey.insert(item.url().toDisplayString(), item);

    // Collected after the deletions, so the name of an item just removed is free for a new one.
    QSet<QString> usedNames;
    for (const SyncedItem &item : std::as_const(synced.items))
        usedNames.insert(item.fileName);
    int failed = 0;
    QString writeError;
    for (const Quenor::DavItem &item : changed) {
        const QString key = item.url().toDisplayString();
        const auto it = fetchedByKey.constFind(key);
        if (it == fetchedByKey.cend()) {
            // The state is left alone here: a new item stays unknown and a known one keeps its old
            // etag, so neither passes for up to date.
            ++failed;
            continue;
        }
        // Asked before writeItem(), which inserts the key. An item whose file had gone missing
        // still has its entry and counts as changed, not added.
        const bool existed = synced.items.contains(key);
        if (!writeItem(synced, usedNames, collection, item, *it, &writeError)) {
            ++failed;
            continue;
        }
        ++(existed ? report.changed : report.added);
    }

    synced.displayName = collection.displayName();
    synced.ctag = collection.CTag();
    synced.color = Formatting::colorText(collection.color());
    QStringList problems;
    QString metadataError;
    // Written on every run that got its listing, also when no item changed; a failure is reported
    // but the items stay synced.
    if (!writeMetadata(synced, collection, &metadataError))
        problems.append(metadataError);
    if (foreign > 0)
        problems.append(u"%1 items on another server were not fetched"_s.arg(foreign));
    if (failed > 0) {
        QString problem = u"%1 of %2 items could not be fetched or written"_s.arg(failed).arg(changed.size());
        // A write error is preferred as the detail; the fetch error may stem from a batch whose
        // items were then fetched singly.
        const QString detail = !writeError.isEmpty() ? writeError : fetchError;
        if (!detail.isEmpty())
            problem += u": "_s + detail.trimmed();
        problems.append(problem);
    }
    // Items not fetched stay out of the state, so the next run tries again.
    report.error = problems.join(u"; "_s);
    return report.error.isEmpty();
}

QList<Quenor::DavItem> Syncer::fetchItems(
    const Quenor::DavUrl &collectionUrl, const QList<Quenor::DavItem> &wanted, QString *error)
{
    QList<Quenor::DavItem> result;
    QList<Quenor::DavItem> single; // left for one GET each
    const int total = int(wanted.size());
    showProgress(0, total);

    if (Quenor::ProtocolInfo::useMultiget(collectionUrl.protocol())) {
        // mid() cuts the last batch short: 5 items in batches of 2 start at 0, 2 and 4, the last
        // holding one.
        for (qsizetype start = 0; start < wanted.size(); start += batchSize) {
            const QList<Quenor::DavItem> batch = wanted.mid(start, batchSize);
            QStringList urls;
            for (const Quenor::DavItem &item : batch)
                urls.append(item.url().toDisplayString());
            auto job = makeJob<Quenor::DavItemsFetchJob>(collectionUrl, urls);
            const bool ok = JobRunner::run(job.get());
            if (!ok && error->isEmpty())
                *error = job->errorText();
            for (const Quenor::DavItem &item : batch) {
                // After a failed batch each item gets an empty body here, so the whole batch moves
                // on to single fetches.
                const Quenor::DavItem got = ok ? job->item(item.url().toDisplayString()) : Quenor::DavItem();
                if (got.data().isEmpty())
                    single.append(item); // the server left it out: try it alone
                else
                    result.append(got);
            }
            showProgress(int(result.size()), total);
        }
    } else {
        single = wanted;
    }

    // Items that fail here too are simply absent from the result; the caller finds them by
    // comparing with what it wanted. Only the first error text is kept.
    for (const Quenor::DavItem &item : std::as_const(single)) {
        auto job = makeJob<Quenor::DavItemFetchJob>(item);
        if (JobRunner::run(job.get())) {
            // The fetch keeps the URL it was given, user information included.
            result.append(job->item());
        } else if (error->isEmpty()) {
            *error = job->errorText();
        }
        showProgress(int(result.size()), total);
    }
    return result;
}

bool Syncer::writeItem(SyncedCollection &synced, QSet<QString> &usedNames,
    const Quenor::DavCollection &collection, const Quenor::DavItem &listed, const Quenor::DavItem &fetched,
    QString *error)
{
    const QString key = listed.url().toDisplayString();
    // A known item keeps its file name, so new content replaces the old file instead of landing
    // beside it.
    QString fileName = synced.items.value(key).fileName;
    if (fileName.isEmpty()) {
        fileName = FileNames::sanitise(
            FileNames::lastSegment(listed.url().url()), extensionFor(collection, fetched.data()));
        if (usedNames.contains(fileName))
            fileName = FileNames::disambiguate(fileName, key);
    }

    const QString folderPath = m_dir.filePath(synced.folder);
    if (!m_dir.mkpath(synced.folder)) {
        *error = u"cannot create %1"_s.arg(folderPath);
        return false;
    }
    const QString path = QDir(folderPath).filePath(fileName);
    // Names are single components already; this guards against a mistake.
    if (QFileInfo(path).absolutePath() != QFileInfo(folderPath).absoluteFilePath()) {
        *error = u"refusing to write outside the sync folder: %1"_s.arg(fileName);
        return false;
    }
    // QSaveFile writes to a temporary file and renames it in commit(), so a failure at any of
    // these steps leaves the previous file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(fetched.data()) != fetched.data().size()
        || !file.commit()) {
        *error = u"cannot write %1: %2"_s.arg(path, file.errorString());
        return false;
    }

    SyncedItem entry;
    // The etag that came with the body describes exactly that body; the listed one is older and
    // only stands in when the fetch gave none.
    const QString etag = fetched.etag().isEmpty() ? listed.etag() : fetched.etag();
    entry.item = Quenor::DavItem(withoutUserInfo(listed.url()), listed.contentType(), QByteArray(), etag);
    entry.fileName = fileName;
    // Recorded only after the commit, so the state never claims content that did not reach the
    // disk. The entry carries an empty body: the file holds the data.
    synced.items.insert(key, entry);
    usedNames.insert(fileName);
    return true;
}

void Syncer::removeItem(SyncedCollection &synced, const QString &key)
{
    const QString fileName = synced.items.value(key).fileName;
    // With an empty name the path would be the collection's folder itself.
    if (!fileName.isEmpty())
        QFile::remove(QDir(m_dir.filePath(synced.folder)).filePath(fileName));
    synced.items.remove(key);
}

void Syncer::removeCollection(const QString &key, CollectionReport &report)
{
    SyncedCollection synced = m_state.collections.value(key);
    const QStringList keys = synced.items.keys();
    for (const QString &itemKey : keys) {
        removeItem(synced, itemKey);
        ++report.deleted;
    }
    QDir folder(m_dir.filePath(synced.folder));
    // Our own metadata file has to go first, or the folder would not be empty and rmdir() would
    // leave it.
    folder.remove(metadataName);
    // Only an empty folder goes: anything else in it is the user's.
    m_dir.rmdir(synced.folder);
    m_state.collections.remove(key);
    report.error.clear();
}

bool Syncer::writeMetadata(
    const SyncedCollection &synced, const Quenor::DavCollection &collection, QString *error)
{
    // A collection without items gets its folder here, as writeItem() is never called for it.
    if (!m_dir.mkpath(synced.folder)) {
        *error = u"cannot create %1"_s.arg(m_dir.filePath(synced.folder));
        return false;
    }
    QJsonObject metadata = Formatting::collectionJson(collection);
    QSaveFile file(QDir(m_dir.filePath(synced.folder)).filePath(metadataName));
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    file.write(QJsonDocument(metadata).toJson(QJsonDocument::Indented));
    // Also covers the write above: commit() fails when an earlier write did, and the old metadata
    // file then stays.
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}
