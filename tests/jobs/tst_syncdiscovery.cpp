// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// What an account sync of CalDAV and CardDAV sends to find its collections:
// one principal lookup for both protocols, one listing of a home set they
// share, one listing of each home set of its own; the next run lists the
// home sets kept and looks nothing up; home sets that fail are looked up
// again for both protocols at once.

#include "memorysyncstores.h"
#include "scriptedserver.h"

#include <Quenor/accountsyncjob.h>

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;
using QuenorTest::CannedResponse;
using QuenorTest::MemoryLocalStore;
using QuenorTest::MemoryStateStore;
using QuenorTest::RecordedRequest;
using QuenorTest::ScriptedServer;

namespace {

QByteArray response(const QByteArray &href, const QByteArray &props)
{
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

QByteArray hrefs(const QByteArray &element, const QByteArray &href)
{
    return "<" + element + "><d:href>" + href + "</d:href></" + element + ">";
}

// A server with alice's principal at /u/ and her calendar and address book
// below home sets that are either the principal itself (as on Radicale) or
// two of their own (as on Xandikos). Anything else is not found.
class Account : public QObject
{
public:
    explicit Account(bool sharedHome, int refuseBoth = 0) : m_shared(sharedHome), m_refuseBoth(refuseBoth)
    {
        server.listen();
        server.setChallengeAnonymous(false);
        connect(&server, &ScriptedServer::requestReceived, this, &Account::answer, Qt::DirectConnection);
    }

    QByteArray calendarHome() const { return m_shared ? "/u/" : "/u/calendars/"; }
    QByteArray bookHome() const { return m_shared ? "/u/" : "/u/contacts/"; }

    ScriptedServer server;

private:
    void answer(const RecordedRequest &r)
    {
        const QByteArray path = r.path();
        // Credentials refused are refused everywhere.
        if (m_refuseBoth == 401)
            return server.enqueue(401);
        QByteArray body;
        if (r.method == "PROPFIND" && r.header("Depth") == "0") {
            if (m_refuseBoth && r.body.contains("calendar-home-set")
                && r.body.contains("addressbook-home-set"))
                return server.enqueue(m_refuseBoth);
            QByteArray props;
            if (path == "/u/") {
                if (r.body.contains("calendar-home-set"))
                    props += hrefs("c:calendar-home-set", calendarHome());
                if (r.body.contains("addressbook-home-set"))
                    props += hrefs("card:addressbook-home-set", bookHome());
            }
            if (r.body.contains("current-user-principal"))
                props += hrefs("d:current-user-principal", "/u/");
            body = response(path, props);
        } else if (r.method == "PROPFIND" && r.header("Depth") == "1"
            && (path == calendarHome() || path == bookHome())) {
            body = response(path, "<d:resourcetype><d:collection/></d:resourcetype>");
            if (path == calendarHome())
                body += response(calendarHome() + "cal/",
                    "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype>"
                    "<d:displayname>Cal</d:displayname>");
            if (path == bookHome())
                body += response(bookHome() + "book/",
                    "<d:resourcetype><d:collection/><card:addressbook/></d:resourcetype>"
                    "<d:displayname>Book</d:displayname>");
        } else if (r.method == "REPORT") {
            body = QByteArray();
        } else {
            return server.enqueue(404);
        }
        server.enqueue(CannedResponse::multistatus(
            R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav")"
            R"( xmlns:card="urn:ietf:params:xml:ns:carddav">)"
            + body + "</d:multistatus>"));
    }

    bool m_shared;
    int m_refuseBoth; // the status for a lookup of both home sets at once (401: for all)
};

struct Run
{
    int error = -1;
    QStringList propfinds; // "depth path", in the order sent
    QByteArray firstBody;
    QList<CollectionSyncResult> results;
};

Run sync(Account &account, MemoryStateStore &state, MemoryLocalStore &store, const QString &path,
    bool rediscover = false)
{
    account.server.reset();
    auto *job = new AccountSyncJob(
        account.server.url(path, u"alice"_s, u"secret"_s), { CalDav, CardDav }, &store, &state);
    job->setRediscover(rediscover);
    QSignalSpy spy(job, &OrvelJob::result);
    job->start();
    Run run;
    if (!spy.wait(10000))
        return run;
    run.error = job->error();
    run.results = job->collectionResults();
    for (const RecordedRequest &request : account.server.requests()) {
        if (request.method != "PROPFIND")
            continue;
        if (run.propfinds.isEmpty())
            run.firstBody = request.body;
        run.propfinds.append(QString::fromUtf8(request.header("Depth") + ' ' + request.path()));
    }
    return run;
}

QStringList keysOf(const QList<CollectionSyncResult> &results)
{
    QStringList keys;
    for (const CollectionSyncResult &result : results)
        keys.append(QUrl(result.key).path() + u' ' + QString::number(int(result.protocol)));
    keys.sort();
    return keys;
}

} // namespace

class TestSyncDiscovery : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void requests_data()
    {
        QTest::addColumn<bool>("sharedHome");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("first");
        QTest::addColumn<QStringList>("next");
        const QStringList shared { u"1 /u/"_s };
        const QStringList own { u"1 /u/calendars/"_s, u"1 /u/contacts/"_s };
        QTest::newRow("principal, shared home set")
            << true << u"/u/"_s << QStringList { u"0 /u/"_s, u"1 /u/"_s } << shared;
        QTest::newRow("principal, home sets of their own")
            << false << u"/u/"_s << QStringList { u"0 /u/"_s } + own << own;
        QTest::newRow("root, shared home set")
            << true << u"/"_s << QStringList { u"0 /"_s, u"0 /u/"_s, u"1 /u/"_s } << shared;
        QTest::newRow("root, home sets of their own")
            << false << u"/"_s << QStringList { u"0 /"_s, u"0 /u/"_s } + own << own;
    }

    // A first run looks the principal up once for both protocols; the next
    // one lists the home sets it keeps, and --rediscover costs the first
    // run's requests again.
    void requests()
    {
        QFETCH(bool, sharedHome);
        QFETCH(QString, path);
        QFETCH(QStringList, first);
        QFETCH(QStringList, next);
        Account account(sharedHome);
        MemoryStateStore state;
        MemoryLocalStore store;
        const QStringList collections { u"/u/calendars/cal/ 0"_s, u"/u/contacts/book/ 1"_s };
        const QStringList sharedCollections { u"/u/book/ 1"_s, u"/u/cal/ 0"_s };

        const Run fresh = sync(account, state, store, path);
        QCOMPARE(fresh.error, 0);
        // Depth-1 listings go out side by side: their order is the server's.
        QStringList sent = fresh.propfinds;
        std::sort(sent.begin() + (first.size() - next.size()), sent.end());
        QCOMPARE(sent, first);
        QVERIFY2(
            fresh.firstBody.contains("calendar-home-set") && fresh.firstBody.contains("addressbook-home-set"),
            fresh.firstBody.constData());
        QCOMPARE(keysOf(fresh.results), sharedHome ? sharedCollections : collections);
        const QString base = account.server.url(u"/"_s).toString();
        QCOMPARE(state.homeSets(CalDav).homeSets,
            QStringList { base + QString::fromUtf8(account.calendarHome().mid(1)) });
        QCOMPARE(state.homeSets(CardDav).homeSets,
            QStringList { base + QString::fromUtf8(account.bookHome().mid(1)) });

        const Run known = sync(account, state, store, path);
        QCOMPARE(known.error, 0);
        sent = known.propfinds;
        std::sort(sent.begin(), sent.end());
        QCOMPARE(sent, next);
        QCOMPARE(keysOf(known.results), sharedHome ? sharedCollections : collections);

        const Run again = sync(account, state, store, path, true);
        QCOMPARE(again.error, 0);
        sent = again.propfinds;
        std::sort(sent.begin() + (first.size() - next.size()), sent.end());
        QCOMPARE(sent, first);
    }

    // A server that refuses to be asked for both home sets at once is asked
    // for each alone; one that refuses the credentials, or is broken, is
    // not asked again.
    void refusedTogether_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("lookups");
        QTest::addColumn<bool>("synced");
        QTest::newRow("400") << 400 << 3 << true;
        QTest::newRow("403") << 403 << 3 << true;
        QTest::newRow("500") << 500 << 3 << true;
        QTest::newRow("401") << 401 << 1 << false;
    }

    void refusedTogether()
    {
        QFETCH(int, status);
        QFETCH(int, lookups);
        QFETCH(bool, synced);
        Account account(false, status);
        MemoryStateStore state;
        MemoryLocalStore store;
        const Run run = sync(account, state, store, u"/u/"_s);
        QCOMPARE(run.propfinds.count(u"0 /u/"_s), lookups);
        if (!synced) {
            QVERIFY(run.error != 0);
            return;
        }
        QCOMPARE(run.error, 0);
        QCOMPARE(keysOf(run.results), (QStringList { u"/u/calendars/cal/ 0"_s, u"/u/contacts/book/ 1"_s }));
        QCOMPARE(run.propfinds.count(u"1 /u/calendars/"_s), 1);
        QCOMPARE(run.propfinds.count(u"1 /u/contacts/"_s), 1);
    }

    // Home sets kept that are gone (moved on the server): both protocols
    // are looked up again with one request, and the run syncs what the new
    // home sets hold.
    void movedHomeSets_data()
    {
        QTest::addColumn<bool>("sharedHome");
        QTest::newRow("shared") << true;
        QTest::newRow("their own") << false;
    }

    void movedHomeSets()
    {
        QFETCH(bool, sharedHome);
        Account account(sharedHome);
        MemoryStateStore state;
        MemoryLocalStore store;
        const QString old = account.server.url(u"/old/"_s).toString();
        state.setHomeSets(CalDav, { u"alice"_s, { old } });
        state.setHomeSets(CardDav, { u"alice"_s, { old } });
        const Run run = sync(account, state, store, u"/u/"_s);
        QCOMPARE(run.error, 0);
        QCOMPARE(run.propfinds.count(u"0 /u/"_s), 1);
        QCOMPARE(run.propfinds.count(u"1 /old/"_s), 1);
        QCOMPARE(run.results.size(), 2);
        const QString base = account.server.url(u"/"_s).toString();
        QCOMPARE(state.homeSets(CardDav).homeSets,
            QStringList { base + QString::fromUtf8(account.bookHome().mid(1)) });
    }
};

QTEST_GUILESS_MAIN(TestSyncDiscovery)
#include "tst_syncdiscovery.moc"
