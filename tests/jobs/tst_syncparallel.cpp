// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The uploads of a collection side by side: at most as many requests in
// flight as the limit, fewer once the server says it is busy, the order of
// one item's actions and of a deletion before a creation of the same UID
// kept, one multiget for the etags that PUT answers did not carry, and a
// run that loses answers or is killed midway converges on the next one.
// The server is a small fake address book on the scripted loopback server
// that keeps its items between runs and answers after a delay, so that the
// requests pile up where the client sends them side by side.

#include "addresssanitizer.h"
#include "memorysyncstores.h"
#include "scriptedserver.h"

#include "sync/syncuploadqueue_p.h"

#include <Quenor/collectionsyncjob.h>

#include <Orvel/orvelio.h>

#include <QElapsedTimer>
#include <QMap>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include <vector>

using namespace Qt::StringLiterals;
using namespace Quenor;
using QuenorTest::CannedResponse;
using QuenorTest::MemoryLocalStore;
using QuenorTest::MemoryStateStore;
using QuenorTest::RecordedRequest;
using QuenorTest::ScriptedServer;

namespace {

const QByteArray bookPath = "/book/team/";

QByteArray contact(const QByteArray &uid, const QByteArray &name)
{
    return QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:") + uid + "\r\nFN:" + name + "\r\nN:" + name
        + ";;;;\r\nEND:VCARD\r\n";
}

class FakeBook : public QObject
{
public:
    struct Item
    {
        QByteArray etag;
        QByteArray data;
    };

    FakeBook()
    {
        server.listen();
        connect(&server, &ScriptedServer::requestReceived, this, &FakeBook::answer, Qt::DirectConnection);
    }

    ScriptedServer server;
    QMap<QByteArray, Item> items; // by path
    int delayMs = 0; // of every answer to a PUT or DELETE
    QMap<QByteArray, int> delayFor; // by method, instead of delayMs
    // The first `overloaded` PUTs are answered with `overloadStatus`, at once.
    int overloaded = 0;
    int overloadStatus = 503;
    QByteArray retryAfter;
    bool etagOnPut = true;
    // PUTs numbered so (from 1) are stored, and their connection closed
    // without an answer.
    QList<int> loseAnswerOf;
    int puts = 0;
    int version = 1;

    QUrl url() const { return server.url(QString::fromUtf8(bookPath)); }
    DavCollection collection() const
    {
        return DavCollection(DavUrl(url(), CardDav), u"Team"_s, DavCollection::Contacts);
    }
    QString key() const { return collection().url().toDisplayString(); }
    QString href(const QByteArray &name) const { return key() + QString::fromUtf8(name); }
    void put(const QByteArray &name, const QByteArray &data)
    {
        items.insert(bookPath + name, { "\"v" + QByteArray::number(++version) + "\"", data });
    }
    QList<RecordedRequest> requests(const QByteArray &method) const
    {
        QList<RecordedRequest> found;
        for (const RecordedRequest &r : server.requests()) {
            if (r.method == method)
                found.append(r);
        }
        return found;
    }
    int count(const QByteArray &method) const { return int(requests(method).size()); }
    int multigets() const
    {
        int n = 0;
        for (const RecordedRequest &r : server.requests())
            n += r.method == "REPORT" && r.body.contains("addressbook-multiget") ? 1 : 0;
        return n;
    }

private:
    static ScriptedServer::Matcher exactly(const RecordedRequest &request)
    {
        return [method = request.method, target = request.target, body = request.body,
                   connection = request.connection](const RecordedRequest &r) {
            return r.method == method && r.target == target && r.body == body && r.connection == connection;
        };
    }

    void reply(const RecordedRequest &r, CannedResponse response) { server.enqueueFor(exactly(r), response); }

    void reply(
        const RecordedRequest &r, int status, const QuenorTest::HeaderList &headers = {}, int delay = 0)
    {
        CannedResponse response;
        response.status = status;
        response.headers = headers;
        response.delayMs = delay;
        reply(r, response);
    }

    int delayOf(const QByteArray &method) const { return delayFor.value(method, delayMs); }

    void answer(const RecordedRequest &r)
    {
        const QByteArray path = r.path();
        if (r.method == "PUT")
            return putAnswer(r, path);
        if (r.method == "DELETE") {
            const bool known = items.contains(path);
            items.remove(path);
            return reply(r, known ? 204 : 404, {}, delayOf("DELETE"));
        }
        if (r.method == "GET") {
            if (!items.contains(path))
                return reply(r, 404);
            CannedResponse response;
            response.headers = { { "Content-Type", "text/vcard" }, { "ETag", items.value(path).etag } };
            response.body = items.value(path).data;
            return reply(r, response);
        }
        // A listing of etags (PROPFIND), or a multiget with the data.
        const bool multiget = r.body.contains("addressbook-multiget");
        QByteArray body
            = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav">)";
        for (auto it = items.cbegin(); it != items.cend(); ++it) {
            if (multiget && !r.body.contains(it.key()))
                continue;
            body += "<d:response><d:href>" + it.key() + "</d:href><d:propstat><d:prop><d:getetag>" + it->etag
                + "</d:getetag>"
                + (multiget ? "<c:address-data>" + it->data + "</c:address-data>" : QByteArray())
                + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
        }
        reply(r, CannedResponse::multistatus(body + "</d:multistatus>"));
    }

    void putAnswer(const RecordedRequest &r, const QByteArray &path)
    {
        const int number = ++puts;
        if (number <= overloaded) {
            QuenorTest::HeaderList headers;
            if (!retryAfter.isEmpty())
                headers.append({ "Retry-After", retryAfter });
            return reply(r, overloadStatus, headers);
        }
        const bool exists = items.contains(path);
        if ((r.header("If-None-Match") == "*" && exists)
            || (r.hasHeader("If-Match") && (!exists || items.value(path).etag != r.header("If-Match"))))
            return reply(r, 412, {}, delayOf("PUT"));
        items.insert(path, { "\"v" + QByteArray::number(++version) + "\"", r.body });
        if (loseAnswerOf.contains(number)) {
            CannedResponse lost;
            lost.action = CannedResponse::CloseWithoutAnswer;
            lost.delayMs = delayOf("PUT");
            return reply(r, lost);
        }
        QuenorTest::HeaderList headers;
        if (etagOnPut)
            headers.append({ "ETag", items.value(path).etag });
        reply(r, exists ? 204 : 201, headers, delayOf("PUT"));
    }
};

// A collection the state knows, with `names` synced (as the fake holds them).
void synced(FakeBook &book, MemoryLocalStore &store, MemoryStateStore &state, const QList<QByteArray> &names)
{
    const DavCollection c = book.collection();
    const QString key = book.key();
    LocalCollection added;
    QString error;
    store.addCollection({ key, c.url(), QString(), u"Team"_s, QString() }, &added, &error);
    SyncCollectionState kept;
    kept.key = key;
    kept.url = c.url();
    kept.location = added.location;
    kept.displayName = u"Team"_s;
    state.setCollection(kept);
    for (const QByteArray &name : names) {
        const QByteArray data = contact(name, name);
        book.put(name + ".vcf", data);
        store.edit(key, QString::fromUtf8(name + ".vcf"), data);
        state.setItem(key,
            { book.href(name + ".vcf"), QString::fromUtf8(name + ".vcf"),
                book.items.value(bookPath + name + ".vcf").etag,
                store.items(key).value(QString::fromUtf8(name + ".vcf")).revision, QString::fromUtf8(name),
                false },
            SyncStateStore::AtSave, &error);
    }
    state.save(&error);
}

QList<QByteArray> names(const QByteArray &prefix, int count)
{
    QList<QByteArray> list;
    for (int i = 0; i < count; ++i)
        list.append(prefix + QByteArray::number(i));
    return list;
}

CollectionSyncResult runOnce(FakeBook &book, MemoryLocalStore &store, MemoryStateStore &state, int limit = 6)
{
    auto *job = new CollectionSyncJob(book.collection(), &store, &state);
    job->setMaxConnections(limit);
    QSignalSpy spy(job, &OrvelJob::result);
    job->start();
    if (!spy.wait(20000))
        qWarning("the sync did not end");
    QString error;
    state.save(&error);
    return job->syncResult();
}

} // namespace

class TestSyncParallel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Edits, new files and deletions of twelve items go `limit` at a time:
    // never more, and as many as that while there are.
    void sideBySide_data()
    {
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<int>("limit");
        for (const QByteArray kind : { "edits", "new files", "deletions" }) {
            for (const int limit : { 1, 3, 6 })
                QTest::addRow("%s, %d", kind.constData(), limit) << kind << limit;
        }
    }

    void sideBySide()
    {
        QFETCH(QByteArray, kind);
        QFETCH(int, limit);
        FakeBook book;
        MemoryLocalStore store;
        MemoryStateStore state;
        const QList<QByteArray> twelve = names("c", 12);
        // One more that stays, so that not every file is gone.
        synced(book, store, state,
            kind == "new files" ? QList<QByteArray> { "keep" } : twelve + QList<QByteArray> { "keep" });
        book.delayMs = 150;
        for (const QByteArray &name : twelve) {
            const QString id = QString::fromUtf8(name + ".vcf");
            if (kind == "edits")
                store.edit(book.key(), id, contact(name, name + " Edited"));
            else if (kind == "new files")
                store.edit(book.key(), id, contact(name, name));
            else
                store.drop(book.key(), id);
        }
        const CollectionSyncResult result = runOnce(book, store, state, limit);
        QCOMPARE(result.code, CollectionSyncResult::Synced);
        QCOMPARE(result.failed, 0);
        QCOMPARE(kind == "edits"      ? result.serverChanged
                : kind == "new files" ? result.serverNew
                                      : result.serverDeleted,
            12);
        QCOMPARE(book.server.mostInFlight(), limit);
        const QByteArray method = kind == "deletions" ? "DELETE" : "PUT";
        QCOMPARE(book.count(method), 12);
        for (const QByteArray &name : twelve) {
            const auto found = book.items.constFind(bookPath + name + ".vcf");
            QCOMPARE(found != book.items.cend(), kind != "deletions");
            if (kind == "edits")
                QVERIFY(found->data.contains("Edited"));
        }
        // Everything is known: the next run sends nothing.
        const int before = book.count("PUT") + book.count("DELETE");
        QCOMPARE(runOnce(book, store, state, limit).failed, 0);
        QCOMPARE(book.count("PUT") + book.count("DELETE"), before);
    }

    // A server that answers 503 or 429 gets half as many requests at a
    // time; one that asks to wait (Retry-After) gets none meanwhile, and
    // the request it put off goes again.
    void busyServer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("retryAfter");
        QTest::addColumn<int>("failed");
        QTest::newRow("503") << 503 << QByteArray() << 1;
        QTest::newRow("429, Retry-After") << 429 << QByteArray("1") << 0;
    }

    void busyServer()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, retryAfter);
        QFETCH(int, failed);
        FakeBook book;
        MemoryLocalStore store;
        MemoryStateStore state;
        const QList<QByteArray> all = names("b", 18);
        synced(book, store, state, all);
        for (const QByteArray &name : all)
            store.edit(book.key(), QString::fromUtf8(name + ".vcf"), contact(name, name + " Edited"));
        book.delayMs = 200;
        book.overloaded = 1;
        book.overloadStatus = status;
        book.retryAfter = retryAfter;
        const CollectionSyncResult result = runOnce(book, store, state, 6);
        QCOMPARE(result.code, CollectionSyncResult::Synced);
        QCOMPARE(result.failed, failed);
        QCOMPARE(result.serverChanged, 18 - failed);
        const QList<RecordedRequest> puts = book.requests("PUT");
        QCOMPARE(puts.size(), 18 + (retryAfter.isEmpty() ? 0 : 1));
        // The first six went together (the first answered at once); the
        // next three are the halved window.
        if (!QuenorTest::underAddressSanitizer)
            QVERIFY(puts.at(5).receivedMs - puts.at(0).receivedMs < 150);
        for (qsizetype i = 6; i < 9; ++i)
            QVERIFY2(puts.at(i).inFlight <= 3, QByteArray::number(puts.at(i).inFlight).constData());
        if (!retryAfter.isEmpty()) {
            for (qsizetype i = 6; i < puts.size(); ++i)
                QVERIFY2(puts.at(i).receivedMs - puts.first().receivedMs >= 900,
                    QByteArray::number(puts.at(i).receivedMs - puts.first().receivedMs).constData());
        }
    }

    // The window of the gate: halved once per round of requests however
    // many of them were refused, and opened by one per window of good
    // answers to requests sent since, never beyond the limit.
    void gateWindow()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        const auto gate = RequestGate::forOrigin(server.url(u"/a/"_s), 4);
        QCOMPARE(RequestGate::forOrigin(server.url(u"/b/"_s, u"u"_s), 6), gate); // the same origin
        server.setChallengeAnonymous(false);
        QObject context;
        std::vector<std::unique_ptr<RequestGate::Ticket>> held;
        const auto take = [&](int count) {
            for (int i = 0; i < count; ++i)
                gate->acquire(&context, [&held](std::unique_ptr<RequestGate::Ticket> ticket) {
                    held.push_back(std::move(ticket));
                });
            QTest::qWait(20);
        };
        const auto busyAnswer = [&server] {
            server.enqueue(503);
            OrvelIO::StoredTransferJob *job = OrvelIO::storedGet(server.url(u"/a/x"_s));
            QSignalSpy spy(job, &OrvelJob::result);
            QVERIFY(spy.wait(5000));
        };
        take(6);
        QCOMPARE(int(held.size()), 4);
        busyAnswer();
        busyAnswer();
        held.erase(held.begin()); // learns of both: halved once
        QCOMPARE(gate->window(), 2);
        busyAnswer();
        held.erase(held.begin()); // sent before the halving: not again
        QCOMPARE(gate->window(), 2);
        held.clear();
        QTest::qWait(20);
        // The two waiting got their places meanwhile, and went well.
        QCOMPARE(int(held.size()), 2);
        QCOMPARE(gate->window(), 2);
        held.clear();
        QCOMPARE(gate->window(), 3);
        for (const int window : { 3, 4, 4 }) {
            take(window);
            QCOMPARE(int(held.size()), window);
            take(1);
            QCOMPARE(int(held.size()), window); // the window is full
            held.clear();
            QTest::qWait(20);
            held.clear(); // the one that waited
        }
        QCOMPARE(gate->window(), 4);
        QCOMPARE(gate->inFlight(), 0);
    }

    // The queue keeps the order that matters, and only that: a creation
    // waits for a deletion of its UID (or for every deletion while its UID
    // is not known), an action for the one before it on the same item; the
    // rest goes side by side.
    void order_data()
    {
        QTest::addColumn<QString>("createdUid");
        QTest::addColumn<bool>("waits");
        QTest::newRow("the deleted UID") << u"gone"_s << true;
        QTest::newRow("UID not known") << QString() << true;
        QTest::newRow("another UID") << u"other"_s << false;
    }

    void order()
    {
        QFETCH(QString, createdUid);
        QFETCH(bool, waits);
        FakeBook book;
        MemoryLocalStore store;
        MemoryStateStore state;
        synced(book, store, state, { "gone", "edited" });
        book.delayMs = 300;
        store.drop(book.key(), u"gone.vcf"_s);
        store.edit(book.key(), u"fresh.vcf"_s,
            contact(createdUid.isEmpty() ? "gone" : createdUid.toUtf8(), "Fresh"));
        store.edit(book.key(), u"edited.vcf"_s, contact("edited", "Edited"));
        SyncContext context(book.collection(), &store, &state);
        for (const SyncItemState &item : state.items(book.key()))
            context.last.insert(item.href, item);
        const SyncItemState gone = context.last.value(book.href("gone.vcf"));
        const SyncItemState edited = context.last.value(book.href("edited.vcf"));
        SyncAction deletion;
        deletion.kind = SyncAction::DeleteThere;
        deletion.href = gone.href;
        deletion.localId = gone.localId;
        deletion.etag = gone.etag;
        deletion.uid = gone.uid;
        SyncAction creation;
        creation.kind = SyncAction::CreateThere;
        creation.localId = u"fresh.vcf"_s;
        creation.uid = createdUid;
        SyncAction upload;
        upload.kind = SyncAction::Upload;
        upload.href = edited.href;
        upload.localId = edited.localId;
        upload.etag = edited.etag;
        upload.uid = edited.uid;
        // A second action of the edited item: it waits for the first.
        SyncAction again = upload;
        again.kind = SyncAction::LeaveAlone;
        const auto gate = RequestGate::forOrigin(book.url(), 6);
        SyncUploadQueue queue(context, gate, [](OrvelJob *) {});
        bool done = false;
        int ended = 0;
        QList<qint64> endedAt;
        QElapsedTimer clock;
        clock.start();
        queue.run(
            { upload, deletion, creation, again },
            [&] {
                endedAt.append(clock.elapsed());
                ++ended;
            },
            [&] {
                done = true;
            });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        QCOMPARE(ended, 4);
        QCOMPARE(context.result.failed, 0);
        const RecordedRequest del = book.requests("DELETE").value(0);
        const QList<RecordedRequest> puts = book.requests("PUT");
        QCOMPARE(puts.size(), 2);
        const RecordedRequest put = puts.at(0).path().endsWith("fresh.vcf") ? puts.at(0) : puts.at(1);
        QVERIFY(put.path().endsWith("fresh.vcf"));
        const qint64 after = put.receivedMs - del.receivedMs;
        if (waits)
            QVERIFY2(after >= 250, QByteArray::number(after).constData());
        // What may go together did (not checked where the sanitizer slows
        // everything down).
        const RecordedRequest edit = puts.at(0).path().endsWith("fresh.vcf") ? puts.at(1) : puts.at(0);
        if (!QuenorTest::underAddressSanitizer) {
            if (!waits)
                QVERIFY2(after < 250, QByteArray::number(after).constData());
            QVERIFY(qAbs(edit.receivedMs - del.receivedMs) < 250);
        }
        QVERIFY(book.items.value(bookPath + "edited.vcf").data.contains("Edited"));
        QVERIFY(!book.items.contains(bookPath + "gone.vcf"));
        // The second action of the edited item ended after the first (the
        // leave-alone needs no request, so only the wait kept it back).
        QVERIFY2(endedAt.first() >= 250, QByteArray::number(endedAt.first()).constData());
    }

    // PUT answers without an ETag: one multiget after the uploads brings
    // every etag, no GET each, and the next run takes the items as kept
    // once its listing shows them.
    void etagsOfUploadsAtOnce()
    {
        FakeBook book;
        MemoryLocalStore store;
        MemoryStateStore state;
        synced(book, store, state, names("e", 5));
        book.etagOnPut = false;
        for (const QByteArray &name : names("e", 5))
            store.edit(book.key(), QString::fromUtf8(name + ".vcf"), contact(name, name + " Edited"));
        for (const QByteArray &name : names("n", 5))
            store.edit(book.key(), QString::fromUtf8(name + ".vcf"), contact(name, name));
        const CollectionSyncResult result = runOnce(book, store, state);
        QCOMPARE(result.code, CollectionSyncResult::Synced);
        QCOMPARE(result.serverChanged, 5);
        QCOMPARE(result.serverNew, 5);
        QCOMPARE(book.count("GET"), 0);
        QCOMPARE(book.multigets(), 1);
        QCOMPARE(book.count("PUT"), 10);
        for (const SyncItemState &item : state.items(book.key())) {
            QVERIFY(!item.pending);
            QCOMPARE(item.etag, book.items.value(QUrl(item.href).path().toUtf8()).etag);
            QVERIFY(item.unconfirmed); // no listing showed it yet
        }
        // The next run lists them back as sent: kept, nothing sent or fetched.
        const int requests = book.server.requestCount();
        const CollectionSyncResult next = runOnce(book, store, state);
        QCOMPARE(next.failed, 0);
        QCOMPARE(next.conflicts, 0);
        QCOMPARE(next.changed + next.added, 0);
        QCOMPARE(book.server.requestCount(), requests + 1);
        for (const SyncItemState &item : state.items(book.key()))
            QVERIFY(!item.unconfirmed);
        QVERIFY(store.conflictCopies(book.key()).isEmpty());
    }

    // New files sent side by side: some answers lost (the server stored the
    // item and closed the connection), then the run killed with PUTs in
    // flight and nothing saved beyond the journal. The next runs converge:
    // each item once on the server, every file still here, no copies.
    void lostAnswersAndKill()
    {
        FakeBook book;
        MemoryLocalStore store;
        MemoryStateStore state;
        synced(book, store, state, { "keep" });
        const QList<QByteArray> fresh = names("f", 14);
        for (const QByteArray &name : fresh)
            store.edit(book.key(), QString::fromUtf8(name + ".vcf"), contact(name, name));
        book.delayMs = 100;
        book.loseAnswerOf = { 2, 5 };
        QPointer<CollectionSyncJob> job = new CollectionSyncJob(book.collection(), &store, &state);
        job->start();
        QVERIFY(book.server.waitForRequests(1 + 9, 10000));
        QTest::qWait(30); // some answers on their way, others not sent yet
        job->kill();
        // Nothing goes out after the kill.
        const int sent = book.server.requestCount();
        QTest::qWait(300);
        QCOMPARE(book.server.requestCount(), sent);
        state.crash();
        book.delayMs = 0;
        book.loseAnswerOf.clear();
        for (int run = 0; run < 2; ++run) {
            const CollectionSyncResult result = runOnce(book, store, state);
            QCOMPARE(result.code, CollectionSyncResult::Synced);
            QCOMPARE(result.failed, 0);
        }
        QCOMPARE(book.items.size(), fresh.size() + 1);
        QSet<QByteArray> uids;
        for (const FakeBook::Item &item : std::as_const(book.items)) {
            const auto match = QRegularExpression(u"UID:(\\w+)"_s).match(QString::fromUtf8(item.data));
            uids.insert(match.captured(1).toUtf8());
        }
        QCOMPARE(uids.size(), fresh.size() + 1);
        QCOMPARE(store.items(book.key()).size(), fresh.size() + 1);
        QVERIFY(store.conflictCopies(book.key()).isEmpty());
        const QList<SyncItemState> items = state.items(book.key());
        QCOMPARE(items.size(), fresh.size() + 1);
        for (const SyncItemState &item : items)
            QVERIFY2(!item.pending && !item.unconfirmed, qPrintable(item.href));
    }
};

QTEST_GUILESS_MAIN(TestSyncParallel)
#include "tst_syncparallel.moc"
