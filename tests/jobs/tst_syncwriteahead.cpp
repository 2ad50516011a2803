// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// A first sync of a collection new to the folder store writes its items
// while the listing still arrives. What an answer that broke off brought is
// dropped, what the plan does with each item is reported only after the
// plan, and the account's next listing is asked for once the previous
// answer started arriving (most servers work out one whole answer at a
// time). Against the scripted loopback server, with a VdirStore in a
// throwaway folder.

#include "scriptedserver.h"

#include <Quenor/accountsyncjob.h>
#include <Quenor/collectionsyncjob.h>
#include <Quenor/vdirstore.h>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace Quenor;
using QuenorTest::CannedResponse;
using QuenorTest::RecordedRequest;
using QuenorTest::ScriptedServer;

namespace {

QByteArray contact(const QByteArray &uid)
{
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + uid + "\r\nEND:VCARD\r\n";
}

QByteArray response(const QByteArray &href, const QByteArray &data)
{
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>\"e-" + href
        + "\"</d:getetag><c:address-data>" + data
        + "</c:address-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

QByteArray multistatus(const QByteArray &responses)
{
    return R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav">)"
        + responses + "</d:multistatus>";
}

// The first sync's query answer for `count` contacts below `path`.
QByteArray contacts(const QByteArray &path, int count)
{
    QByteArray body;
    for (int i = 0; i < count; ++i) {
        const QByteArray name = "c" + QByteArray::number(i);
        body += response(path + name + ".vcf", contact(name));
    }
    return body;
}

class Folder
{
public:
    Folder() : store(dir.path())
    {
        bool busy = false;
        QString error;
        opened = store.open(VdirStore::ReadWrite, false, &busy, &error);
    }

    // Every item file below the folder, hidden folders included.
    QStringList itemFiles() const
    {
        QStringList found;
        QDirIterator it(dir.path(), { u"*.vcf"_s }, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(it.next().mid(dir.path().size() + 1));
        found.sort();
        return found;
    }

    QTemporaryDir dir;
    VdirStore store;
    bool opened = false;
};

DavCollection book(const ScriptedServer &server, const QByteArray &path)
{
    return DavCollection(
        DavUrl(server.url(QString::fromUtf8(path)), CardDav), u"Team"_s, DavCollection::Contacts);
}

} // namespace

class TestSyncWriteAhead : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void brokenOffListingLeavesNothing()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        Folder folder;
        QVERIFY(folder.opened);
        // Half the body: the first items are whole, the answer is not.
        CannedResponse cut = CannedResponse::multistatus(multistatus(contacts("/book/team/", 40)));
        cut.action = CannedResponse::CutBody;
        server.enqueue(cut);

        const DavCollection collection = book(server, "/book/team/");
        CollectionSyncJob job(collection, &folder.store, folder.store.stateStore());
        QSignalSpy planned(&job, &CollectionSyncJob::planned);
        QSignalSpy done(&job, &OrvelJob::result);
        job.start();
        QVERIFY(done.wait(10000));
        QCOMPARE(job.syncResult().code, CollectionSyncResult::ListingFailed);
        QCOMPARE(planned.count(), 0);
        // Nothing of it was kept, not even out of sight.
        QCOMPARE(folder.itemFiles(), QStringList());
        QVERIFY(folder.store.stateStore()->items(collection.url().toDisplayString()).isEmpty());
        QString error;
        QStringList notCommitted;
        QVERIFY(folder.store.commit(&notCommitted, &error));
        QCOMPARE(folder.itemFiles(), QStringList());
    }

    // An item the plan cannot take (junk instead of a vCard) and one the
    // listing repeats are reported as the plan has them, after it.
    void outcomesComeAfterThePlan()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        Folder folder;
        QVERIFY(folder.opened);
        server.enqueue(CannedResponse::multistatus(multistatus(contacts("/book/team/", 2)
            + response("/book/team/junk.vcf", "&lt;html&gt;Sign in&lt;/html&gt;")
            + response("/book/team/c0.vcf", contact("c0")))));

        CollectionSyncJob job(book(server, "/book/team/"), &folder.store, folder.store.stateStore());
        QStringList events;
        connect(&job, &CollectionSyncJob::planned, this, [&events](const SyncPlan &plan) {
            events.append(u"planned "_s + QString::number(plan.actions.size()));
        });
        connect(&job, &CollectionSyncJob::actionFinished, this, [&events](const SyncItemOutcome &outcome) {
            events.append(outcome.action.href.section(u'/', -1) + u' '
                + (outcome.code == SyncItemOutcome::Done ? u"done"_s : u"not written"_s));
        });
        QSignalSpy done(&job, &OrvelJob::result);
        job.start();
        QVERIFY(done.wait(10000));
        QCOMPARE(job.syncResult().code, CollectionSyncResult::Synced);
        QVERIFY(!events.isEmpty());
        QCOMPARE(events.takeFirst(), u"planned 3"_s);
        events.sort();
        QCOMPARE(events, QStringList({ u"c0.vcf done"_s, u"c1.vcf done"_s, u"junk.vcf not written"_s }));
        QCOMPARE(job.syncResult().added, 2);
        QCOMPARE(job.syncResult().failed, 1);
        QCOMPARE(folder.itemFiles(), QStringList({ u"team/c0.vcf"_s, u"team/c1.vcf"_s }));
    }

    // The second collection's query goes out while the server still works
    // out the first answer: on a network, listings one after the other
    // would cost a round trip each.
    void listingsSideBySide()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        Folder folder;
        QVERIFY(folder.opened);
        constexpr int thinkMs = 400; // the server works out the first answer
        constexpr int restMs = 1500; // then sends nearly all of it, the rest after this
        QElapsedTimer clock;
        clock.start();
        QList<qint64> reports;
        connect(
            &server, &ScriptedServer::requestReceived, this,
            [&](const RecordedRequest &r) {
                if (r.method == "PROPFIND") {
                    QByteArray body;
                    for (const QByteArray href : { "/book/a/", "/book/b/" })
                        body += "<d:response><d:href>" + href
                            + "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><c:addressbook/>"
                              "</d:resourcetype><d:displayname>B</d:displayname></d:prop>"
                              "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
                    server.enqueue(CannedResponse::multistatus(multistatus(body)));
                    return;
                }
                reports.append(clock.elapsed());
                const QByteArray path = r.path();
                CannedResponse answer = CannedResponse::multistatus(multistatus(contacts(path, 20)));
                if (reports.size() == 1) {
                    answer.delayMs = thinkMs;
                    answer.action = CannedResponse::Drip;
                    // The headers and most of the body, then its last bytes.
                    answer.dripBytes = int(answer.body.size());
                    answer.dripIntervalMs = restMs;
                }
                server.enqueue(answer);
            },
            Qt::DirectConnection);

        SyncStateStore *state = folder.store.stateStore();
        state->setHomeSets(CardDav, { QString(), { server.url(u"/book/"_s).toString() } });
        AccountSyncJob job(server.url(u"/"_s), { CardDav }, &folder.store, state);
        QSignalSpy done(&job, &OrvelJob::result);
        job.start();
        QVERIFY(done.wait(20000));
        QCOMPARE(reports.size(), 2);
        const qint64 apart = reports.at(1) - reports.at(0);
        QVERIFY2(apart < thinkMs / 2, qPrintable(QString::number(apart)));
        QCOMPARE(folder.itemFiles().size(), 40);
    }
};

QTEST_GUILESS_MAIN(TestSyncWriteAhead)
#include "tst_syncwriteahead.moc"
