// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
//
// One collection synced with a store in memory against real servers
// (Radicale, Xandikos), through a proxy that can lose an answer: a first
// sync, changes each way, conflicts, and the cases where an item's identity
// used to be lost (a lost answer to a new item's PUT, a renamed and edited
// item, an item deleted here while a run worked).
#include "davserverprocess.h"
#include "memorysyncstores.h"

#include <Quenor/collectionsyncjob.h>
#include <Quenor/davcollection.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace Quenor;
using namespace QuenorTest;

namespace {

QByteArray contact(const QByteArray &uid, const QByteArray &name)
{
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nN:" + name
        + ";;;;\r\nEND:VCARD\r\n";
}

bool mustRun()
{
    return qEnvironmentVariable("CI") == "true"_L1;
}

} // namespace

class TestCollectionSyncInterop : public QObject
{
    Q_OBJECT

    std::unique_ptr<DavServerProcess> m_server;
    std::unique_ptr<QProcess> m_proxy;
    quint16 m_proxyPort = 0;
    QTemporaryDir m_work;
    QString m_rules;
    QString m_book; // the address book's path
    int m_bookNumber = 0;

    void stop()
    {
        if (m_proxy) {
            m_proxy->kill();
            m_proxy->waitForFinished();
        }
        m_proxy.reset();
        m_server.reset();
    }

    bool start(DavServerProcess::Kind kind)
    {
        stop();
        m_server = std::make_unique<DavServerProcess>(kind);
        QString whyNot;
        if (!m_server->start(&whyNot)) {
            qWarning("%s", qPrintable(whyNot));
            return false;
        }
        m_rules = m_work.filePath(u"rules.json"_s);
        setRules("[]");
        m_proxy = std::make_unique<QProcess>();
        m_proxy->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proxy->start(u"python3"_s,
            { QStringLiteral(QUENOR_TEST_SUPPORT_DIR "/faultproxy.py"), QString::number(m_server->port()),
                m_rules });
        const QByteArray line
            = m_proxy->waitForReadyRead(10000) ? m_proxy->readLine().trimmed() : QByteArray();
        if (!line.startsWith("PORT "))
            return false;
        m_proxyPort = quint16(line.mid(5).toUInt());
        return true;
    }

    void setRules(const QByteArray &json)
    {
        QFile file(m_rules);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json);
    }

    // The requests the proxy passed on since the last call, one line each.
    QStringList takeLog()
    {
        QFile file(m_rules + u".log"_s);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
        file.close();
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        return lines;
    }

    // A fresh address book for each test, reached through the proxy.
    QUrl bookUrl(bool viaProxy = true) const
    {
        QUrl url = m_server->url(m_book);
        if (viaProxy)
            url.setPort(m_proxyPort);
        return url;
    }
    QUrl itemUrl(const QString &href) const
    {
        QUrl url = m_server->url(QUrl(href).path());
        return url;
    }
    DavCollection collection() const
    {
        return DavCollection(DavUrl(bookUrl(), CardDav), u"Book"_s, DavCollection::Contacts);
    }
    QString key() const { return DavUrl(bookUrl(), CardDav).toDisplayString(); }

    CollectionSyncResult sync(
        MemoryLocalStore &store, MemoryStateStore &state, ConflictPolicy policy = ConflictPolicy::ServerWins)
    {
        auto *job = new CollectionSyncJob(collection(), &store, &state);
        job->setConflictPolicy(policy);
        QSignalSpy spy(job, &OrvelJob::result);
        CollectionSyncResult result;
        connect(job, &OrvelJob::result, this, [&result, job] {
            result = job->syncResult();
        });
        job->start();
        if (spy.isEmpty())
            spy.wait(30000);
        [&] {
            QCOMPARE(spy.size(), 1);
        }();
        QString error;
        state.save(&error);
        return result;
    }

    // The UIDs the server holds in the address book, one entry per item.
    QStringList serverUids()
    {
        const RawResponse listing = rawRequest("PROPFIND", bookUrl(false),
            "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:getetag/></d:prop></d:propfind>",
            { { "Depth", "1" }, { "Content-Type", "application/xml" } });
        static const QRegularExpression hrefs(u"<[A-Za-z0-9]*:?href>([^<]+\\.vcf)</"_s);
        QStringList uids;
        for (auto it = hrefs.globalMatch(QString::fromUtf8(listing.body)); it.hasNext();) {
            const RawResponse item
                = rawRequest("GET", m_server->url(QUrl::fromPercentEncoding(it.next().captured(1).toUtf8())));
            static const QRegularExpression uid(u"UID:([^\r\n]+)"_s);
            uids.append(uid.match(QString::fromUtf8(item.body)).captured(1));
        }
        uids.sort();
        return uids;
    }

    int count(const QStringList &log, const QString &method)
    {
        int n = 0;
        for (const QString &line : log)
            n += line.startsWith(method + u' ') ? 1 : 0;
        return n;
    }

private Q_SLOTS:
    void initTestCase_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("Radicale") << int(DavServerProcess::Radicale);
        QTest::newRow("Xandikos") << int(DavServerProcess::Xandikos);
    }

    void init()
    {
        QFETCH_GLOBAL(int, kind);
        const auto k = DavServerProcess::Kind(kind);
        if (!DavServerProcess::isInstalled(k)) {
            if (mustRun())
                QFAIL("the server is not installed");
            QSKIP("the server is not installed");
        }
        if (!m_server || m_server->kind() != k)
            QVERIFY(start(k));
        // A fresh address book per test.
        m_book = u"/alice/book%1/"_s.arg(++m_bookNumber);
        const QByteArray mkcol
            = "<?xml version=\"1.0\"?><d:mkcol xmlns:d=\"DAV:\" "
              "xmlns:c=\"urn:ietf:params:xml:ns:carddav\"><d:set><d:prop><d:resourcetype>"
              "<d:collection/><c:addressbook/></d:resourcetype></d:prop></d:set></d:mkcol>";
        const int status
            = rawRequest("MKCOL", m_server->url(m_book), mkcol, { { "Content-Type", "application/xml" } })
                  .status;
        QVERIFY2(status == 201, qPrintable(QString::number(status)));
        setRules("[]");
        takeLog();
    }

    void cleanupTestCase() { stop(); }

    void changesEachWay()
    {
        QCOMPARE(rawRequest("PUT", m_server->url(m_book + u"a.vcf"_s), contact("a", "Ann"),
                     { { "Content-Type", "text/vcard" } })
                     .status,
            201);
        MemoryLocalStore store;
        MemoryStateStore state;
        CollectionSyncResult result = sync(store, state);
        QCOMPARE(result.code, CollectionSyncResult::Synced);
        QCOMPARE(result.added, 1);
        QCOMPARE(store.items(key()).size(), 1);

        // A local edit goes up with If-Match, a new local item with If-None-Match.
        store.edit(key(), u"a.vcf"_s, contact("a", "Ann Edited"));
        store.edit(key(), u"b.vcf"_s, contact("b", "Bob"));
        takeLog();
        result = sync(store, state);
        QCOMPARE(result.serverChanged, 1);
        QCOMPARE(result.serverNew, 1);
        QCOMPARE(result.failed, 0);
        QCOMPARE(serverUids(), QStringList({ u"a"_s, u"b"_s }));
        QVERIFY(rawRequest("GET", m_server->url(m_book + u"a.vcf"_s)).body.contains("Ann Edited"));

        // Changed on both sides: the server's version stays, ours is kept aside.
        store.edit(key(), u"a.vcf"_s, contact("a", "Ann Here"));
        QCOMPARE(rawRequest("PUT", m_server->url(m_book + u"a.vcf"_s), contact("a", "Ann There"),
                     { { "Content-Type", "text/vcard" } })
                     .status
                / 100,
            2);
        result = sync(store, state);
        QCOMPARE(result.conflicts, 1);
        QVERIFY(store.items(key()).value(u"a.vcf"_s).data.contains("Ann There"));
        QCOMPARE(store.conflictCopies(key()).size(), 1);
        QVERIFY(store.conflictCopies(key()).first().contains("Ann Here"));
        // And then nothing is left to do.
        takeLog();
        result = sync(store, state);
        QCOMPARE(result.plan.actions.size(), 0);
        QCOMPARE(count(takeLog(), u"PUT"_s), 0);
    }

    // A new item whose answer was lost: the next run finds it where the
    // first one put it, and sends nothing twice.
    void lostAnswerOfNewItem()
    {
        MemoryLocalStore store;
        MemoryStateStore state;
        sync(store, state);
        store.edit(key(), u"Meeting notes.vcf"_s, contact("m", "Meeting"));
        // (The transfer layer sends a request once more when its connection
        // closed without an answer: both answers are lost.)
        setRules(R"([{"method": "PUT", "fault": "lostanswer", "times": 2}])");
        CollectionSyncResult result = sync(store, state);
        QCOMPARE(result.failed, 1);
        // As after a kill: what was journaled is all that is left.
        state.crash();
        setRules("[]");
        takeLog();
        result = sync(store, state);
        QCOMPARE(result.failed, 0);
        const QStringList log = takeLog();
        QCOMPARE(count(log, u"PUT"_s), 0);
        QCOMPARE(serverUids(), QStringList({ u"m"_s }));
        QCOMPARE(store.items(key()).size(), 1);
        result = sync(store, state);
        QCOMPARE(result.plan.actions.size(), 0);
    }

    // The same, with another client's edit in between: a conflict, not a
    // second item.
    void lostAnswerThenEditedThere()
    {
        MemoryLocalStore store;
        MemoryStateStore state;
        sync(store, state);
        store.edit(key(), u"Meeting notes.vcf"_s, contact("m", "Meeting"));
        // (The transfer layer sends a request once more when its connection
        // closed without an answer: both answers are lost.)
        setRules(R"([{"method": "PUT", "fault": "lostanswer", "times": 2}])");
        sync(store, state);
        state.crash();
        setRules("[]");
        const QList<SyncItemState> items = state.items(key());
        QCOMPARE(items.size(), 1);
        QVERIFY(items.first().pending);
        QCOMPARE(rawRequest("PUT", itemUrl(items.first().href), contact("m", "Meeting Moved"),
                     { { "Content-Type", "text/vcard" } })
                     .status
                / 100,
            2);
        const CollectionSyncResult result = sync(store, state);
        QCOMPARE(result.conflicts, 1);
        QCOMPARE(result.failed, 0);
        QCOMPARE(serverUids(), QStringList({ u"m"_s }));
        QVERIFY(store.items(key()).value(u"Meeting notes.vcf"_s).data.contains("Meeting Moved"));
        QCOMPARE(store.conflictCopies(key()).size(), 1);
    }

    // Renamed and edited here: one item, sent over the old one (or, when the
    // server changed it too, a conflict), never a deletion and a new item.
    void renamedAndEdited_data()
    {
        QTest::addColumn<bool>("changedThere");
        QTest::newRow("unchanged there") << false;
        QTest::newRow("changed there") << true;
    }
    void renamedAndEdited()
    {
        QFETCH(bool, changedThere);
        QCOMPARE(rawRequest("PUT", m_server->url(m_book + u"a.vcf"_s), contact("a", "Ann"),
                     { { "Content-Type", "text/vcard" } })
                     .status,
            201);
        MemoryLocalStore store;
        MemoryStateStore state;
        sync(store, state);
        store.drop(key(), u"a.vcf"_s);
        store.edit(key(), u"Ann.vcf"_s, contact("a", "Ann Renamed"));
        if (changedThere) {
            QCOMPARE(rawRequest("PUT", m_server->url(m_book + u"a.vcf"_s), contact("a", "Ann There"),
                         { { "Content-Type", "text/vcard" } })
                         .status
                    / 100,
                2);
        }
        takeLog();
        const CollectionSyncResult result = sync(store, state);
        const QStringList log = takeLog();
        QCOMPARE(count(log, u"DELETE"_s), 0);
        QCOMPARE(result.failed, 0);
        QCOMPARE(result.conflicts, changedThere ? 1 : 0);
        QCOMPARE(serverUids(), QStringList({ u"a"_s }));
        QCOMPARE(store.items(key()).keys(), QStringList({ u"Ann.vcf"_s }));
        QVERIFY(rawRequest("GET", m_server->url(m_book + u"a.vcf"_s))
                    .body.contains(changedThere ? "Ann There" : "Ann Renamed"));
        QCOMPARE(sync(store, state).plan.actions.size(), 0);
    }

    // An item deleted here while a run worked is not brought back: the next
    // run deletes it there.
    void deletedHereDuringRun()
    {
        for (const char *name : { "a", "b" }) {
            QCOMPARE(rawRequest("PUT", m_server->url(m_book + QString::fromLatin1(name) + u".vcf"_s),
                         contact(name, name), { { "Content-Type", "text/vcard" } })
                         .status,
                201);
        }
        MemoryLocalStore store;
        MemoryStateStore state;
        sync(store, state);
        QCOMPARE(rawRequest("PUT", m_server->url(m_book + u"b.vcf"_s), contact("b", "b2"),
                     { { "Content-Type", "text/vcard" } })
                     .status
                / 100,
            2);
        store.beforeWrite = [&store, this](const QString &, const QString &id) {
            if (id == u"b.vcf"_s)
                store.drop(key(), u"a.vcf"_s);
        };
        CollectionSyncResult result = sync(store, state);
        store.beforeWrite = {};
        QCOMPARE(result.changed, 1);
        QVERIFY(!store.items(key()).contains(u"a.vcf"_s));
        result = sync(store, state);
        QCOMPARE(result.serverDeleted, 1);
        QVERIFY(!store.items(key()).contains(u"a.vcf"_s));
        QCOMPARE(serverUids(), QStringList({ u"b"_s }));
    }
};

QTEST_GUILESS_MAIN(TestCollectionSyncInterop)
#include "tst_collectionsync_interop.moc"
