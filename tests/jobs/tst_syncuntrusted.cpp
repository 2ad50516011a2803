// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The sync engine against a server that cannot be trusted: hrefs outside
// the collection, collections outside the home sets, answers to a PUT that
// say the item was stored when it was not, a Location in another
// collection, and a collection gone from the server with edits here. The
// server is a small fake on the scripted loopback server that keeps its
// items between runs and lies where a test asks it to.

#include "memorysyncstores.h"
#include "scriptedserver.h"

#include <Quenor/accountsyncjob.h>
#include <Quenor/collectionsyncjob.h>

#include <QMap>

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <memory>

using namespace Qt::StringLiterals;
using namespace Quenor;
using QuenorTest::CannedResponse;
using QuenorTest::MemoryLocalStore;
using QuenorTest::MemoryStateStore;
using QuenorTest::RecordedRequest;
using QuenorTest::ScriptedServer;

namespace {

const QByteArray teamPath = "/book/team/";

QByteArray contact(const QByteArray &uid, const QByteArray &name)
{
    return QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:") + uid + "\r\nFN:" + name + "\r\nN:" + name
        + ";;;;\r\nEND:VCARD\r\n";
}

// An address book at /book/team/ that keeps what it stores. Each change
// bumps a version, which is also its sync token ("t<version>") when it
// gives tokens.
class FakeBook : public QObject
{
public:
    enum Lie {
        Honest,
        DropNew, // a PUT of a new item is answered 201 with an ETag, nothing stored
        DropEdit, // a PUT over an item is answered 204 with a new ETag, nothing stored
    };
    struct Item
    {
        QByteArray etag;
        QByteArray data;
        int version = 0;
    };

    FakeBook()
    {
        server.listen();
        connect(&server, &ScriptedServer::requestReceived, this, &FakeBook::answer, Qt::DirectConnection);
    }

    ScriptedServer server;
    QMap<QByteArray, Item> items; // by path
    QMap<QByteArray, int> removedAt; // path -> version of its deletion
    // Listed with the items (with an etag, and with data where data is
    // asked for), whatever they name.
    QList<QByteArray> extraHrefs;
    bool tokens = false;
    Lie lie = Honest;
    QByteArray location; // a Location for a 201, or empty
    // The address books a PROPFIND of /book/ (the home set) lists.
    QList<QByteArray> books { teamPath };
    int version = 1;

    QString token() const { return u"t"_s + QString::number(version); }
    QUrl url(const QByteArray &path = teamPath) const { return server.url(QString::fromUtf8(path)); }
    DavCollection collection() const
    {
        DavCollection c(DavUrl(url(), CardDav), u"Team"_s, DavCollection::Contacts);
        if (tokens)
            c.setSyncToken(token());
        return c;
    }
    void put(const QByteArray &name, const QByteArray &data)
    {
        ++version;
        items.insert(teamPath + name, { "\"v" + QByteArray::number(version) + "\"", data, version });
    }
    int count(const QByteArray &method, const QByteArray &path = QByteArray()) const
    {
        int n = 0;
        for (const RecordedRequest &r : server.requests())
            n += r.method == method && (path.isEmpty() || r.path() == path) ? 1 : 0;
        return n;
    }

private:
    static QByteArray response(const QByteArray &href, const Item &item, bool withData)
    {
        return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>" + item.etag
            + "</d:getetag>"
            + (withData ? "<c:address-data>" + item.data + "</c:address-data>" : QByteArray())
            + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    }

    void answer(const RecordedRequest &r)
    {
        const QByteArray path = r.path();
        if (r.method == "GET") {
            if (!items.contains(path))
                return server.enqueue(404);
            return server.enqueue(200, items.value(path).data,
                { { "Content-Type", "text/vcard" }, { "ETag", items.value(path).etag } });
        }
        if (r.method == "PUT")
            return putAnswer(r, path);
        if (r.method == "PROPFIND" && path == "/book/")
            return server.enqueue(CannedResponse::multistatus(booksBody()));
        if (r.method == "DELETE") {
            items.remove(path);
            removedAt.insert(path, ++version);
            return server.enqueue(204);
        }
        const bool sync = r.body.contains("sync-collection");
        const bool withData = r.body.contains("address-data");
        int since = 0;
        if (sync) {
            const auto m = QRegularExpression(u"sync-token>t(\\d+)<"_s).match(QString::fromUtf8(r.body));
            since = m.hasMatch() ? m.captured(1).toInt() : 0;
        }
        QByteArray body
            = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav">)";
        const bool multiget = r.body.contains("addressbook-multiget");
        for (auto it = items.cbegin(); it != items.cend(); ++it) {
            if ((sync && it->version <= since) || (multiget && !r.body.contains(it.key())))
                continue;
            body += response(it.key(), *it, withData);
        }
        if (!multiget && since == 0) {
            for (const QByteArray &href : std::as_const(extraHrefs))
                body += response(href, { "\"x1\"", contact("extra", "Extra"), 1 }, withData);
        }
        if (sync) {
            for (auto it = removedAt.cbegin(); it != removedAt.cend(); ++it) {
                if (it.value() > since)
                    body += "<d:response><d:href>" + it.key()
                        + "</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>";
            }
            body += "<d:sync-token>" + token().toUtf8() + "</d:sync-token>";
        }
        body += "</d:multistatus>";
        server.enqueue(CannedResponse::multistatus(body));
    }

    QByteArray booksBody() const
    {
        QByteArray body
            = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav">)";
        for (const QByteArray &href : books)
            body += "<d:response><d:href>" + href
                + "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><c:addressbook/></"
                  "d:resourcetype>"
                  "<d:displayname>B</d:displayname></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                  "</d:response>";
        return body + "</d:multistatus>";
    }

    void putAnswer(const RecordedRequest &r, const QByteArray &path)
    {
        const bool exists = items.contains(path);
        if ((r.header("If-None-Match") == "*" && exists)
            || (r.hasHeader("If-Match") && (!exists || items.value(path).etag != r.header("If-Match"))))
            return server.enqueue(412);
        const QByteArray etag = "\"v" + QByteArray::number(version + 100) + "\"";
        const bool dropped = (lie == DropNew && !exists) || (lie == DropEdit && exists);
        if (!dropped) {
            ++version;
            items.insert(path, { "\"v" + QByteArray::number(version) + "\"", r.body, version });
        }
        QuenorTest::HeaderList headers { { "ETag", dropped ? etag : items.value(path).etag } };
        if (!location.isEmpty() && !exists)
            headers.append({ "Location", location });
        server.enqueue(exists ? 204 : 201, QByteArray(), headers);
    }
};

// A collection the state knows, with `names` synced (as the fake holds them).
void synced(FakeBook &book, MemoryLocalStore &store, MemoryStateStore &state, const QList<QByteArray> &names)
{
    const DavCollection c = book.collection();
    const QString key = c.url().toDisplayString();
    LocalCollection added;
    QString error;
    store.addCollection({ key, c.url(), QString(), u"Team"_s, QString() }, &added, &error);
    SyncCollectionState kept;
    kept.key = key;
    kept.url = c.url();
    kept.location = added.location;
    kept.displayName = u"Team"_s;
    kept.syncToken = book.tokens ? book.token() : QString();
    state.setCollection(kept);
    for (const QByteArray &name : names) {
        const QByteArray data = contact(name, name);
        book.put(name + ".vcf", data);
        store.edit(key, QString::fromUtf8(name + ".vcf"), data);
        const FakeBook::Item &item = book.items.value(teamPath + name + ".vcf");
        state.setItem(key,
            { c.url().toDisplayString() + QString::fromUtf8(name) + u".vcf"_s,
                QString::fromUtf8(name + ".vcf"), item.etag,
                store.items(key).value(QString::fromUtf8(name + ".vcf")).revision, QString::fromUtf8(name),
                false },
            SyncStateStore::AtSave, &error);
    }
    if (book.tokens) {
        kept.syncToken = book.token();
        state.setCollection(kept);
    }
    state.save(&error);
}

CollectionSyncResult runOnce(FakeBook &book, MemoryLocalStore &store, MemoryStateStore &state)
{
    CollectionSyncJob job(book.collection(), &store, &state);
    QSignalSpy spy(&job, &OrvelJob::result);
    job.start();
    if (!spy.wait(10000))
        qWarning("the sync did not end");
    QString error;
    state.save(&error);
    return job.syncResult();
}

// Syncs the account at the server's root, below the home set /book/ kept
// from an earlier discovery.
AccountSyncJob *runAccount(FakeBook &book, MemoryLocalStore &store, MemoryStateStore &state)
{
    state.setHomeSets(CardDav, { QString(), { book.url("/book/").toString() } });
    auto *job = new AccountSyncJob(book.url("/"), { CardDav }, &store, &state);
    QSignalSpy spy(job, &OrvelJob::result);
    job->start();
    if (!spy.wait(10000))
        qWarning("the sync did not end");
    return job;
}

int outcomes(const CollectionSyncResult &result, SyncItemOutcome::Code code)
{
    int n = 0;
    for (const SyncItemOutcome &outcome : result.outcomes)
        n += outcome.code == code ? 1 : 0;
    return n;
}

} // namespace

class TestSyncUntrusted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A listing that names what is not directly below the collection: it is
    // named once, never fetched, mirrored, or deleted through it, even where
    // a state of an older version tracked it and the file is gone here.
    void outsideHrefs_data()
    {
        QTest::addColumn<QByteArray>("href");
        QTest::addColumn<int>("code");
        const int outside = SyncItemOutcome::OutsideCollection;
        QTest::newRow("another collection") << QByteArray("/book/other/o1.vcf") << outside;
        QTest::newRow("the parent") << QByteArray("/book/") << outside;
        QTest::newRow("the root") << QByteArray("/") << outside;
        QTest::newRow("dot-dot") << QByteArray("/book/team/../x.vcf") << outside;
        QTest::newRow("encoded dot-dot") << QByteArray("/book/team/..%2Fother%2Fo1.vcf") << outside;
        QTest::newRow("another origin")
            << QByteArray("http://127.0.0.1:1/book/team/f.vcf") << int(SyncItemOutcome::OnAnotherServer);
    }

    void outsideHrefs()
    {
        QFETCH(QByteArray, href);
        QFETCH(int, code);
        FakeBook book;
        MemoryLocalStore store;
        MemoryStateStore state;
        synced(book, store, state, { "a" });
        const QString key = book.collection().url().toDisplayString();
        book.extraHrefs = { href };
        for (int run = 0; run < 2; ++run) {
            const CollectionSyncResult result = runOnce(book, store, state);
            QCOMPARE(result.code, CollectionSyncResult::Synced);
            QCOMPARE(outcomes(result, SyncItemOutcome::Code(code)), 1);
            QCOMPARE(store.items(key).keys(), QStringList { u"a.vcf"_s });
            QCOMPARE(book.count("GET"), 0);
            QCOMPARE(book.count("DELETE"), 0);
            for (const RecordedRequest &r : book.server.requests())
                QVERIFY2(!r.body.contains("multiget"), r.body.constData());
        }
        if (code == SyncItemOutcome::OnAnotherServer)
            return;
        // An older version's state that took it in, its file deleted here,
        // and a list of changes that does not name it: no DELETE goes to it.
        QString error;
        book.tokens = true;
        SyncCollectionState kept;
        state.collection(key, &kept);
        kept.syncToken = book.token();
        state.setCollection(kept);
        const QString tracked = QUrl::fromEncoded(href).isRelative() ? book.url(href).toDisplayString()
                                                                     : QString::fromUtf8(href);
        state.setItem(
            key, { tracked, u"h.vcf"_s, "\"x1\"", "r", u"extra"_s, false }, SyncStateStore::AtSave, &error);
        const CollectionSyncResult result = runOnce(book, store, state);
        QCOMPARE(outcomes(result, SyncItemOutcome::OutsideCollection), 1);
        QCOMPARE(book.count("DELETE"), 0);
        QCOMPARE(book.count("PUT"), 0);
    }

    // A server that answers a PUT as stored and keeps nothing (a new item
    // answered 201, an edit answered 204 with a new ETag), with and without
    // sync tokens: after three runs the user's version is still here, in
    // place or as a conflict copy, and the run said the server did not keep it.
    void lyingPut_data()
    {
        QTest::addColumn<bool>("tokens");
        QTest::addColumn<bool>("edit");
        QTest::newRow("new item") << false << false;
        QTest::newRow("new item, sync tokens") << true << false;
        QTest::newRow("edit") << false << true;
        QTest::newRow("edit, sync tokens") << true << true;
    }

    void lyingPut()
    {
        QFETCH(bool, tokens);
        QFETCH(bool, edit);
        FakeBook book;
        book.tokens = tokens;
        MemoryLocalStore store;
        MemoryStateStore state;
        synced(book, store, state, { "o" });
        const QString key = book.collection().url().toDisplayString();
        const QString name = edit ? u"o.vcf"_s : u"n.vcf"_s;
        const QByteArray mine = contact(edit ? "o" : "n", "Mine");
        store.edit(key, name, mine);
        book.lie = edit ? FakeBook::DropEdit : FakeBook::DropNew;

        bool said = false;
        for (int run = 0; run < 3; ++run) {
            const CollectionSyncResult result = runOnce(book, store, state);
            QCOMPARE(result.code, CollectionSyncResult::Synced);
            const bool inPlace = store.items(key).value(name).data == mine;
            QVERIFY2(inPlace || store.conflictCopies(key).contains(mine), qPrintable(u"run %1"_s.arg(run)));
            said = said || outcomes(result, SyncItemOutcome::NotKept) > 0;
            for (const SyncItemOutcome &outcome : result.outcomes)
                said = said
                    || (outcome.code == SyncItemOutcome::ConflictKept
                        && outcome.action.reason == SyncAction::NotKeptThere);
        }
        QVERIFY(said);
        // A new item is sent again each time, to the same URL.
        if (!edit)
            QCOMPARE(book.count("PUT", teamPath + "n.vcf"), 3);
    }

    // A new item answered with a Location in another collection keeps the
    // URL it was sent to; the run says so.
    void locationElsewhere()
    {
        FakeBook book;
        MemoryLocalStore store;
        MemoryStateStore state;
        synced(book, store, state, { "o" });
        const QString key = book.collection().url().toDisplayString();
        store.edit(key, u"n.vcf"_s, contact("n", "New"));
        book.location = "/book/other/n.vcf";
        const CollectionSyncResult result = runOnce(book, store, state);
        QCOMPARE(outcomes(result, SyncItemOutcome::LocationIgnored), 1);
        QStringList hrefs;
        for (const SyncItemState &item : state.items(key))
            hrefs.append(item.href);
        hrefs.sort();
        QCOMPARE(hrefs,
            QStringList({ book.url(teamPath + "n.vcf").toDisplayString(),
                book.url(teamPath + "o.vcf").toDisplayString() }));
        // Within the collection a Location is followed.
        store.edit(key, u"m.vcf"_s, contact("m", "More"));
        book.location = teamPath + "placed.vcf";
        const CollectionSyncResult second = runOnce(book, store, state);
        QCOMPARE(outcomes(second, SyncItemOutcome::LocationIgnored), 0);
        bool placed = false;
        for (const SyncItemState &item : state.items(key))
            placed = placed || (item.localId == u"m.vcf"_s && item.href.endsWith(u"/book/team/placed.vcf"_s));
        QVERIFY(placed);
    }

    // Collections listed outside the home set (the home set itself, a
    // sibling) are named and not synced; nothing is asked of them.
    void collectionsOutsideHomeSet()
    {
        FakeBook book;
        book.books = { teamPath, "/book/", "/other/x/" };
        MemoryLocalStore store;
        MemoryStateStore state;
        std::unique_ptr<AccountSyncJob> job(runAccount(book, store, state));
        QCOMPARE(job->error(), 0);
        QStringList synced;
        for (const CollectionSyncResult &result : job->collectionResults())
            synced.append(result.key);
        QCOMPARE(synced, QStringList { book.collection().url().toDisplayString() });
        int named = 0;
        for (const AccountSyncProblem &problem : job->problems())
            named += problem.code == AccountSyncProblem::OutsideHomeSet ? 1 : 0;
        QCOMPARE(named, 2);
        for (const RecordedRequest &r : book.server.requests())
            QVERIFY2(r.path() != "/other/x/" && (r.path() != "/book/" || r.method == "PROPFIND"),
                QByteArray(r.method + ' ' + r.path()).constData());
    }

    // A collection the server no longer lists goes here, but what was
    // edited or added in it since the last sync is kept as a conflict copy
    // and named; only what nobody touched is deleted.
    void collectionGoneWithEdits()
    {
        FakeBook book;
        MemoryLocalStore store;
        MemoryStateStore state;
        synced(book, store, state, {});
        // A second collection synced before, gone from the server since.
        const DavUrl goneUrl(book.url("/book/gone/"), CardDav);
        const QString gone = goneUrl.toDisplayString();
        LocalCollection added;
        QString error;
        store.addCollection({ gone, goneUrl, QString(), u"Gone"_s, QString() }, &added, &error);
        state.setCollection({ gone, goneUrl, added.location, u"Gone"_s, QString(), QString(), QString() });
        for (const char *name : { "u1", "e1" }) {
            const QString id = QString::fromLatin1(name) + u".vcf"_s;
            store.edit(gone, id, contact(name, "Before"));
            state.setItem(gone,
                { gone + id, id, "\"g1\"", store.items(gone).value(id).revision, QString::fromLatin1(name),
                    false },
                SyncStateStore::AtSave, &error);
        }
        const QByteArray edited = contact("e1", "Edited here");
        const QByteArray fresh = contact("n1", "New here");
        store.edit(gone, u"e1.vcf"_s, edited);
        store.edit(gone, u"n1.vcf"_s, fresh);

        std::unique_ptr<AccountSyncJob> job(runAccount(book, store, state));
        QCOMPARE(job->error(), 0);
        CollectionSyncResult removed;
        for (const CollectionSyncResult &result : job->collectionResults()) {
            if (result.key == gone)
                removed = result;
        }
        QVERIFY(removed.removed);
        QCOMPARE(removed.deleted, 1);
        QCOMPARE(removed.conflicts, 2);
        QStringList named;
        for (const SyncItemOutcome &outcome : removed.outcomes) {
            if (outcome.code == SyncItemOutcome::ConflictKept && !outcome.conflictCopy.isEmpty())
                named.append(outcome.action.localId);
        }
        named.sort();
        QCOMPARE(named, QStringList({ u"e1.vcf"_s, u"n1.vcf"_s }));
        QList<QByteArray> copies = store.conflictCopies(gone);
        std::sort(copies.begin(), copies.end());
        QList<QByteArray> expected { edited, fresh };
        std::sort(expected.begin(), expected.end());
        QCOMPARE(copies, expected);
        QVERIFY(store.items(gone).isEmpty());
        QVERIFY(!state.collectionKeys().contains(gone));
        QCOMPARE(book.count("PUT"), 0);
    }
};

QTEST_GUILESS_MAIN(TestSyncUntrusted)
#include "tst_syncuntrusted.moc"
