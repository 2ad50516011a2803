/*
 * Sends one collection's local edits, deletions and new files to the server as a queue of tasks,
 * worked off one request at a time. start() fills the queue and next() takes a task from it; the
 * callback that ends a request calls next() again, so control passes through the event loop
 * between requests. Edits and deletions carry the etag from the shared state, and when the server
 * holds another version, the policy decides which side wins after the losing content was set aside
 * if there is any. What the server accepted goes through confirm() into the state and the journal,
 * and a journal that cannot be written stops the queue.
 */
#include "collectionupload.h"

#include "conflictcopies.h"
#include "itembody.h"
#include "mirrorfiles.h"
#include "syncjournal.h"
#include "uploadcheck.h"

#include "../texts.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>

#include <utility>

using namespace Qt::StringLiterals;

// The path is built from m_settings because the parameter `settings` is already moved from at that
// point; m_settings therefore has to be declared before m_folderPath.
CollectionUpload::CollectionUpload(const Quenor::DavCollection &collection, SyncedCollection &synced,
    CollectionReport &report, SyncJournal &journal, Settings settings)
    : m_collection(collection)
    , m_synced(synced)
    , m_report(report)
    , m_journal(journal)
    , m_settings(std::move(settings))
    , m_folderPath(QDir(m_settings.root).filePath(m_settings.folder))
{ }

// On false, nothing was queued, edits and new files included, and `done` will not be called: the
// caller has to go on by itself. On true, `done` is called exactly once if the queue runs out or
// breaks off, also when there was nothing to send. The refusal needs all tracked files to be gone:
// 12 of 12 is refused, 11 of 12 goes through, and a collection with none tracked passes.
bool CollectionUpload::start(const LocalChanges &changes, std::function<void()> done)
{
    // Every file gone at once is more likely a folder moved or a disk not
    // mounted than a user who deleted a whole calendar: ask first.
    if (changes.tracked > 0 && changes.deleted.size() == changes.tracked && !m_settings.forceDelete) {
        m_report.error = u"every one of the %1 synced before is gone here; nothing was deleted on the server "
                         "(run with --force-delete to delete them there too, or with --read-only to fetch "
                         "them again)"_s.arg(Texts::items(changes.tracked));
        return false;
    }
    m_done = std::move(done);
    for (const QString &name : changes.unnamable)
        failed(shown(name), u"not sent: its name is not UTF-8, so the state cannot keep it; rename it"_s);
    // Deletions before new items: an item deleted here and made again
    // under another name keeps its UID, which the server takes only once
    // the old one is gone.
    for (const QString &key : changes.edited)
        m_tasks.append({ Task::Edit, key, QString() });
    for (const QString &key : changes.deleted)
        m_tasks.append({ Task::Delete, key, QString() });
    for (const QString &name : changes.added)
        m_tasks.append({ Task::Create, QString(), name });
    next();
    return true;
}

// Takes up the next task. Whoever finishes a task, successfully or not, has to call this once, or
// the queue stands still and `done` never comes.
void CollectionUpload::next()
{
    // A change that fails before any request calls next() from within:
    // taken up by the loop below, so that a thousand refused files do not
    // nest a thousand calls.
    if (m_inNext) {
        m_again = true;
        return;
    }
    m_inNext = true;
    do {
        // Cleared before the task runs: if the task fails at once, the nested next() sets it and
        // the loop goes round again. If a request is now in flight it stays false, the loop ends,
        // and the request's callback continues the queue.
        m_again = false;
        if (m_broken || m_next >= m_tasks.size()) {
            // Always from the event loop, never inside start().
            if (m_done) {
                // std::exchange empties m_done, so a further next() at the end of the queue cannot
                // call it twice. The lambda owns the callback and touches no member.
                QTimer::singleShot(0, [done = std::exchange(m_done, {})] {
                    done();
                });
            }
            break;
        }
        // The index moves on before the task runs, so that a next() from within the task or from
        // its callback finds the following one.
        const Task task = m_tasks.at(m_next++);
        switch (task.kind) {
        case Task::Edit:
            edit(task.key);
            break;
        case Task::Delete:
            remove(task.key);
            break;
        case Task::Create: {
            QByteArray data;
            FileStamp stamp;
            // An empty key marks an item the state does not know yet. A file that was refused has
            // already been reported by readForUpload(), so only the queue has to move on.
            if (readForUpload(task.fileName, &data, &stamp))
                create(task.fileName, QString(), newItemUrl(task.fileName, false), data, stamp, false, false);
            else
                m_again = true;
            break;
        }
        }
    } while (m_again);
    m_inNext = false;
}

QString CollectionUpload::path(const QString &fileName) const
{
    return QDir(m_folderPath).filePath(fileName);
}

QString CollectionUpload::shown(const QString &fileName) const
{
    return m_settings.folder + u'/' + fileName;
}

// simplified() turns line breaks and runs of spaces in an error text into single spaces, which
// keeps each problem on one line of the report.
void CollectionUpload::failed(const QString &what, const QString &why)
{
    ++m_report.failed;
    m_report.problems.append(u"%1: %2"_s.arg(what, why.simplified()));
}

// Decided by the ending alone, in any case: "Anna.VCF" is sent as a vCard, and whatever does not
// end in .vcf as calendar data.
QString CollectionUpload::contentType(const QString &fileName) const
{
    return fileName.endsWith(u".vcf"_s, Qt::CaseInsensitive) ? u"text/vcard; charset=utf-8"_s
                                                             : u"text/calendar; charset=utf-8"_s;
}

// Reports the reason itself when it returns false, so callers add no second message. `data` may
// hold content even then; `stamp` is set only after a complete read.
bool CollectionUpload::readForUpload(const QString &fileName, QByteArray *data, FileStamp *stamp)
{
    QFile file;
    if (!MirrorFiles::openFile(path(fileName), &file)) {
        failed(shown(fileName), u"not sent: it cannot be read"_s);
        return false;
    }
    *data = file.readAll();
    // Taken from the open handle, not from the path: it describes the file the bytes came from
    // even if another one was put under that name meanwhile.
    const std::optional<FileStamp> read = stampOf(file.handle());
    // readAll() gives no sign of failure beyond what it returns; without asking error(), a file
    // read halfway would be sent as if it were whole.
    if (file.error() != QFileDevice::NoError || !read) {
        failed(shown(fileName), u"not sent: it cannot be read"_s);
        return false;
    }
    *stamp = *read;
    const QString why
        = UploadCheck::problem(*data, UploadCheck::kindOf(m_collection), m_collection.contentTypes());
    if (!why.isEmpty()) {
        failed(shown(fileName), u"not sent: "_s + why + u"; the file is left as it is"_s);
        return false;
    }
    return true;
}

// With `unique` false, "lunch.ics" stays as it is if its key is free, while "Team Lunch.ICS" has a
// space and becomes a fresh UUID plus ".ics". `unique` forces the UUID, for when the file's own
// name was already refused.
QUrl CollectionUpload::newItemUrl(const QString &fileName, bool unique) const
{
    // The file's own name where the server can take it as it is, so that
    // the two stay easy to match; otherwise a fresh one.
    static const QRegularExpression safe(u"^[A-Za-z0-9][A-Za-z0-9._@+-]*$"_s);
    // The key can be taken although this file is new here: the state's keys come from server URLs,
    // and an item's file may have a different name than its URL.
    QString name = fileName;
    if (unique || name.size() > 200 || !safe.match(name).hasMatch()
        || m_synced.items.contains(m_settings.keyOfUrl(m_settings.urlOfKey(name)))) {
        const qsizetype dot = fileName.lastIndexOf(u'.');
        name = QUuid::createUuid().toString(QUuid::WithoutBraces) + fileName.mid(dot).toLower();
    }
    return m_settings.urlOfKey(name);
}

// Records what the server now has for `key`; a null `item` means that it is gone. The callers here
// ignore the result, since a failure sets m_broken and the next() that follows ends the queue.
bool CollectionUpload::confirm(const QString &key, const SyncedItem *item)
{
    if (item)
        m_synced.items.insert(key, *item);
    else
        m_synced.items.remove(key);
    QString error;
    if (m_journal.record(key, item, &error))
        return true;
    // What the server now has cannot be recorded beyond this run: send
    // nothing more, and say so.
    m_broken = true;
    failed(m_settings.folder, error + u"; nothing more was sent"_s);
    return false;
}

// `content` must be what the file holds and `etag` the server's for that same content, or the
// entry pairs two versions that do not belong together. An empty etag is stored too; a later edit
// or deletion of that item is then refused by edit() and remove(). Callers pass a default stamp
// when the content was just written here and not read from the file.
void CollectionUpload::keep(const QString &key, const QString &fileName, const QString &etag,
    const QByteArray &content, const FileStamp &stamp)
{
    SyncedItem item;
    item.etag = etag.toUtf8();
    item.etag.squeeze();
    item.fileName = fileName;
    item.contentHash = MirrorFiles::contentHash(content);
    item.stamp = stamp;
    confirm(key, &item);
}

// An empty result means that no copy exists and that this was reported. Callers must then stop
// before they overwrite or delete the version they wanted to keep.
QString CollectionUpload::keepAside(const QString &fileName, const QByteArray &data)
{
    QString error;
    const QString copy = ConflictCopies::save(m_settings.root, m_settings.folder, fileName, data, &error);
    if (copy.isEmpty())
        failed(shown(fileName), u"changed here and on the server, and neither version was kept: "_s + error);
    else
        m_report.conflictCopies.append(copy);
    return copy;
}

// With `replace`, the file must still have the content hashed in `expectedHash`, which is what was
// read before the request. Without it, the file was deleted here, the name has to be new, and the
// hash is not looked at. A false return has been reported.
bool CollectionUpload::placeServerVersion(
    const QString &fileName, const Quenor::DavItem &server, bool replace, const QByteArray &expectedHash)
{
    const QString why = ItemBody::problem(server.data(), UploadCheck::kindOf(m_collection));
    if (!why.isEmpty()) {
        failed(shown(fileName), u"the server's version was not written: "_s + why);
        return false;
    }
    // Edited once more while the request ran: that version is the user's.
    if (replace && MirrorFiles::fileHash(path(fileName)) != expectedHash) {
        failed(shown(fileName), u"changed here again meanwhile; left as it is"_s);
        return false;
    }
    // commit() is tried only if stage() succeeded; `error` comes from whichever of the two failed.
    MirrorFiles::Batch batch(MirrorFiles::Batch::SyncEach);
    QString error;
    if (!batch.stage(m_folderPath, fileName, server.data(), &error,
            replace ? MirrorFiles::Batch::Replace : MirrorFiles::Batch::NewName)
        || !batch.commit(&error)) {
        failed(shown(fileName), error);
        return false;
    }
    return true;
}

void CollectionUpload::edit(const QString &key)
{
    const SyncedItem known = m_synced.items.value(key);
    if (known.etag.isEmpty()) {
        failed(shown(known.fileName),
            u"not sent: the server gave no etag for it, so it cannot be replaced safely"_s);
        next();
        return;
    }
    QByteArray data;
    FileStamp stamp;
    if (!readForUpload(known.fileName, &data, &stamp)) {
        next();
        return;
    }
    const Quenor::DavItem item(Quenor::DavUrl(m_settings.urlOfKey(key), m_collection.url().protocol()),
        contentType(known.fileName), data, QString::fromUtf8(known.etag));
    m_modify = makeJob<Quenor::DavItemModifyJob>(item);
    m_modify->setEtagFromAnswer(true);
    // The bytes and their stamp travel with the callback, so the state records what was sent, even
    // if the file is edited while the request runs.
    JobRunner::start(m_modify.get(), [this, key, data, stamp] {
        editDone(key, data, stamp);
    });
}

// The order of the checks matters: an item missing on the server is dealt with before the general
// errors, and equal content before the policy, so that neither ends up as a failure or a conflict.
void CollectionUpload::editDone(const QString &key, const QByteArray &data, const FileStamp &stamp)
{
    const Quenor::DavItemModifyJob *job = m_modify.get();
    SyncedItem entry = m_synced.items.value(key);
    if (job->error() == 0) {
        ++m_report.serverChanged;
        m_sentAny = true;
        keep(key, entry.fileName, job->item().etag(), data, stamp);
        next();
        return;
    }
    // Gone there meanwhile (412 with nothing left to fetch, or a server
    // that answers a PUT to a missing item with If-Match with 404).
    if ((job->hasConflict() && job->freshResponseCode() == 404) || job->latestResponseCode() == 404) {
        // The edit is the newer word on it.
        m_report.notices.append(
            u"%1 was deleted on the server but changed here; uploaded again"_s.arg(shown(entry.fileName)));
        // The old entry stays in the state until the server has accepted the item, so a failure
        // here loses nothing. `again` makes another 412 a plain failure instead of a search for a
        // new place.
        create(entry.fileName, key, m_settings.urlOfKey(key), data, stamp, true, true);
        return;
    }
    const Quenor::DavItem server = job->freshItem();
    // Without the server's body there is nothing to compare or to set aside, so neither policy can
    // be applied.
    if (!job->hasConflict() || server.data().isEmpty()) {
        failed(shown(entry.fileName), u"not sent: "_s + job->errorText());
        next();
        return;
    }
    if (UploadCheck::sameContent(server.data(), data)) {
        // What a run stopped before it heard the answer sent: no conflict.
        ++m_report.serverChanged;
        m_sentAny = true;
        keep(key, entry.fileName, server.etag(), data, stamp);
        next();
        return;
    }
    if (m_settings.policy == Policy::Local) {
        // The server's version is saved before it is replaced there; if that fails, nothing is
        // sent.
        const QString copy = keepAside(entry.fileName, server.data());
        if (copy.isEmpty()) {
            next();
            return;
        }
        ++m_report.conflicts;
        sendOver(key, data, stamp, server, copy);
        return;
    }
    // The user's version is copied first, and the file is replaced only once that copy exists. If
    // the replacing fails, the state keeps its old etag and hash.
    const QString copy = keepAside(entry.fileName, data);
    if (copy.isEmpty() || !placeServerVersion(entry.fileName, server, true, MirrorFiles::contentHash(data))) {
        next();
        return;
    }
    ++m_report.conflicts;
    ++m_report.changed;
    m_report.notices.append(
        u"conflict: %1 was changed here and on the server; the server's version is in place, yours is in %2"_s
            .arg(shown(entry.fileName), copy));
    keep(key, entry.fileName, server.etag(), server.data(), FileStamp());
    next();
}

// Sends the user's version with the etag of the version just set aside, not the stored one. The
// server thus replaces only what `copy` holds; a still newer version makes the request fail, and
// the state stays as it was.
void CollectionUpload::sendOver(const QString &key, const QByteArray &data, const FileStamp &stamp,
    const Quenor::DavItem &server, const QString &copy)
{
    const SyncedItem known = m_synced.items.value(key);
    const Quenor::DavItem item(Quenor::DavUrl(m_settings.urlOfKey(key), m_collection.url().protocol()),
        contentType(known.fileName), data, server.etag());
    m_modify = makeJob<Quenor::DavItemModifyJob>(item);
    m_modify->setEtagFromAnswer(true);
    JobRunner::start(m_modify.get(), [this, key, data, stamp, copy] {
        const Quenor::DavItemModifyJob *job = m_modify.get();
        SyncedItem entry = m_synced.items.value(key);
        if (job->error() != 0) {
            // Changed there once more: the next run meets it again.
            failed(shown(entry.fileName),
                u"changed here and on the server; the server's version is in %1, yours was not sent: %2"_s
                    .arg(copy, job->errorText()));
            next();
            return;
        }
        m_report.notices.append(
            u"conflict: %1 was changed here and on the server; yours was sent, the server's version is in %2"_s
                .arg(shown(entry.fileName), copy));
        ++m_report.serverChanged;
        m_sentAny = true;
        keep(key, entry.fileName, job->item().etag(), data, stamp);
        next();
    });
}

// Where a deletion fails, here or in removeDone(), the key goes into m_unsentDeletions and the
// entry stays in the state.
void CollectionUpload::remove(const QString &key)
{
    const SyncedItem known = m_synced.items.value(key);
    if (known.etag.isEmpty()) {
        m_unsentDeletions.insert(key);
        failed(shown(known.fileName),
            u"not deleted on the server: it gave no etag for it, so it cannot be deleted safely"_s);
        next();
        return;
    }
    const Quenor::DavItem item(Quenor::DavUrl(m_settings.urlOfKey(key), m_collection.url().protocol()),
        QString(), QByteArray(), QString::fromUtf8(known.etag));
    m_delete = makeJob<Quenor::DavItemDeleteJob>(item);
    JobRunner::start(m_delete.get(), [this, key] {
        removeDone(key);
    });
}

void CollectionUpload::removeDone(const QString &key)
{
    const Quenor::DavItemDeleteJob *job = m_delete.get();
    SyncedItem entry = m_synced.items.value(key);
    const Quenor::DavItem server = job->freshItem();
    // A conflict with nothing left to fetch means that the item is already gone there, which is
    // what was wanted.
    if (job->error() == 0 || (job->hasConflict() && job->freshResponseCode() == 404)) {
        ++m_report.serverDeleted;
        m_sentAny = true;
        confirm(key, nullptr);
        next();
        return;
    }
    if (!job->hasConflict() || server.data().isEmpty()) {
        m_unsentDeletions.insert(key);
        failed(shown(entry.fileName), u"not deleted on the server: "_s + job->errorText());
        next();
        return;
    }
    if (m_settings.policy == Policy::Server) {
        if (!placeServerVersion(entry.fileName, server, false, QByteArray())) {
            m_unsentDeletions.insert(key);
            next();
            return;
        }
        ++m_report.conflicts;
        ++m_report.changed;
        m_report.notices.append(
            u"conflict: %1 was deleted here but changed on the server; the server's version is back in place"_s
                .arg(shown(entry.fileName)));
        keep(key, entry.fileName, server.etag(), server.data(), FileStamp());
        next();
        return;
    }
    const QString copy = keepAside(entry.fileName, server.data());
    if (copy.isEmpty()) {
        m_unsentDeletions.insert(key);
        next();
        return;
    }
    ++m_report.conflicts;
    m_report.notices.append(
        u"conflict: %1 was deleted here but changed on the server; it was deleted there too, the server's "
        "version is in %2"_s.arg(shown(entry.fileName), copy));
    // Carries the fresh etag, so only the version saved in `copy` can be deleted, not one that
    // came after it.
    const Quenor::DavItem current(Quenor::DavUrl(m_settings.urlOfKey(key), m_collection.url().protocol()),
        QString(), QByteArray(), server.etag());
    // From here on `job` is no longer the current job, which is why the callback asks m_delete.
    m_delete = makeJob<Quenor::DavItemDeleteJob>(current);
    JobRunner::start(m_delete.get(), [this, key] {
        const SyncedItem known = m_synced.items.value(key);
        if (m_delete->error() != 0) {
            m_unsentDeletions.insert(key);
            failed(shown(known.fileName), u"not deleted on the server: "_s + m_delete->errorText());
        } else {
            ++m_report.serverDeleted;
            m_sentAny = true;
            confirm(key, nullptr);
        }
        next();
    });
}

// `key` is the entry the item had before, or empty for a new file. `again` rules out looking at
// what occupies the place after a 412; `lastPlace` rules out trying another one. For a new "a.ics"
// whose place holds a different item: 412, fetch, a second attempt under a UUID with `lastPlace`
// set; if that is refused as well and its place holds something different, the file is reported as
// not sent.
void CollectionUpload::create(const QString &fileName, const QString &key, const QUrl &url,
    const QByteArray &data, const FileStamp &stamp, bool again, bool lastPlace)
{
    const Quenor::DavItem item(
        Quenor::DavUrl(url, m_collection.url().protocol()), contentType(fileName), data, QString());
    m_create = makeJob<Quenor::DavItemCreateJob>(item);
    m_create->setEtagFromAnswer(true);
    JobRunner::start(m_create.get(), [this, fileName, key, data, stamp, again, url, lastPlace] {
        const Quenor::DavItemCreateJob *job = m_create.get();
        if (job->error() == 0) {
            // The key comes from the URL in the job's answer, which may differ from the one asked
            // for. The old entry is then removed first, so that one file does not stand in the
            // state twice.
            const QString newKey = m_settings.keyOfUrl(job->item().url().url());
            if (!key.isEmpty() && newKey != key)
                confirm(key, nullptr);
            ++m_report.serverNew;
            m_sentAny = true;
            keep(newKey, fileName, job->item().etag(), data, stamp);
            next();
            return;
        }
        if (job->latestResponseCode() == 412 && !again) {
            createRefused(fileName, url, data, stamp, lastPlace);
            return;
        }
        failed(shown(fileName), u"not sent: "_s + job->errorText());
        next();
    });
}

void CollectionUpload::createRefused(
    const QString &fileName, const QUrl &url, const QByteArray &data, const FileStamp &stamp, bool lastPlace)
{
    // Something is at that place already: what an earlier run sent before
    // it was stopped (adopted), or another item (this one goes elsewhere).
    m_fetch = makeJob<Quenor::DavItemFetchJob>(Quenor::DavItem(
        Quenor::DavUrl(url, m_collection.url().protocol()), QString(), QByteArray(), QString()));
    JobRunner::start(m_fetch.get(), [this, fileName, url, data, stamp, lastPlace] {
        const Quenor::DavItemFetchJob *job = m_fetch.get();
        // A failed fetch is treated like different content: the place cannot be claimed as this
        // file's, so another one is tried.
        if (job->error() == 0 && UploadCheck::sameContent(job->item().data(), data)) {
            ++m_report.serverNew;
            m_sentAny = true;
            keep(m_settings.keyOfUrl(url), fileName, job->item().etag(), data, stamp);
            next();
            return;
        }
        if (lastPlace) {
            failed(shown(fileName), u"not sent: the server refused every place offered for it"_s);
            next();
            return;
        }
        create(fileName, QString(), newItemUrl(fileName, true), data, stamp, false, true);
    });
}
