// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// An account sync against a server that wants credentials: the state keeps
// which origin asked for them and with which scheme (never the password), so
// that the next run sends them with its first request there instead of
// waiting for a 401 again; over plain http only where that same origin asked
// before, and Digest (which needs the server's fresh nonce) always waits.

#include "memorysyncstores.h"
#include "scriptedserver.h"

#include <Quenor/accountsyncjob.h>

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace Quenor;
using QuenorTest::CannedResponse;
using QuenorTest::MemoryLocalStore;
using QuenorTest::MemoryStateStore;
using QuenorTest::RecordedRequest;
using QuenorTest::ScriptedServer;

namespace {

// An empty address book /book/team/ below the home set /book/; a request
// without credentials gets a 401 with `challenge`.
class LockedBook : public QObject
{
public:
    explicit LockedBook(const QByteArray &challenge) : m_challenge(challenge)
    {
        server.listen();
        connect(&server, &ScriptedServer::requestReceived, this, &LockedBook::answer, Qt::DirectConnection);
    }

    ScriptedServer server;

private:
    void answer(const RecordedRequest &r)
    {
        if (!r.hasHeader("Authorization"))
            return server.enqueue(401, QByteArray(), { { "WWW-Authenticate", m_challenge } });
        QByteArray body
            = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav">)";
        if (r.method == "PROPFIND" && r.path() == "/book/")
            body += "<d:response><d:href>/book/team/</d:href><d:propstat><d:prop><d:resourcetype>"
                    "<d:collection/><c:addressbook/></d:resourcetype><d:displayname>Team</d:displayname>"
                    "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
        server.enqueue(CannedResponse::multistatus(body + "</d:multistatus>"));
    }

    QByteArray m_challenge;
};

// One run as `user` below the home set kept; the requests it sent.
QList<RecordedRequest> run(
    LockedBook &book, MemoryStateStore &state, const QString &user, const QString &password, int *error)
{
    MemoryLocalStore store;
    state.setHomeSets(CardDav, { user, { book.server.url(u"/book/"_s).toString() } });
    book.server.reset();
    const QUrl url = book.server.url(u"/"_s, user, password);
    // The challenges are the fake's own, and recorded.
    book.server.setChallengeAnonymous(false);
    auto *job = new AccountSyncJob(url, { CardDav }, &store, &state);
    QSignalSpy spy(job, &OrvelJob::result);
    job->start();
    if (!spy.wait(10000))
        qWarning("the sync did not end");
    *error = job->error();
    return book.server.requests();
}

} // namespace

class TestSyncCredentials : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void firstRequest_data()
    {
        QTest::addColumn<QByteArray>("challenge");
        // The origin as the state is to hold it after the first run; "self"
        // for this server's.
        QTest::addColumn<QString>("scheme");
        // What the state holds before the second run instead of what the
        // first run left; empty: that.
        QTest::addColumn<QString>("planted");
        QTest::addColumn<bool>("atOnce");
        QTest::newRow("basic") << QByteArray("Basic realm=\"dav\"") << u"basic"_s << QString() << true;
        QTest::newRow("digest") << QByteArray("Digest realm=\"dav\", nonce=\"n1\", qop=\"auth\"")
                                << u"digest"_s << QString() << false;
        QTest::newRow("another port")
            << QByteArray("Basic realm=\"dav\"") << u"basic"_s << u"http://127.0.0.1:1"_s << false;
        QTest::newRow("another host")
            << QByteArray("Basic realm=\"dav\"") << u"basic"_s << u"http://localhost:%1"_s << false;
        QTest::newRow("its https form")
            << QByteArray("Basic realm=\"dav\"") << u"basic"_s << u"https://127.0.0.1:%1"_s << false;
    }

    void firstRequest()
    {
        QFETCH(QByteArray, challenge);
        QFETCH(QString, scheme);
        QFETCH(QString, planted);
        QFETCH(bool, atOnce);
        LockedBook book(challenge);
        MemoryStateStore state;
        // Each row its own user: what this process learnt stays with the
        // credentials it learnt it for.
        const QString user = u"user-"_s + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-');
        const QString password = u"Secret:pass"_s;

        // A first contact over http waits for the challenge.
        int error = -1;
        QList<RecordedRequest> sent = run(book, state, user, password, &error);
        QCOMPARE(error, 0);
        QVERIFY(!sent.isEmpty());
        QVERIFY(!sent.first().hasHeader("Authorization"));
        QCOMPARE(sent.at(1).method, sent.first().method);
        QVERIFY(sent.at(1).hasHeader("Authorization"));
        const QString self = u"http://127.0.0.1:"_s + QString::number(book.server.port());
        QCOMPARE(state.credentialSchemes(), (QMap<QString, QString> { { self, scheme } }));
        QString ignored;
        QVERIFY(state.save(&ignored));

        // The next process (as another password: nothing of this one's
        // memory applies) sends them at once where the origin asked for
        // Basic before; the state holds no secret.
        if (!planted.isEmpty()) {
            state.setCredentialSchemes(
                { { planted.contains(u"%1"_s) ? planted.arg(book.server.port()) : planted, u"basic"_s } });
        }
        for (const auto &[origin, kept] : state.credentialSchemes().asKeyValueRange()) {
            QVERIFY(!origin.contains(u"Secret"_s) && !origin.contains(user));
            QVERIFY(kept == "basic"_L1 || kept == "digest"_L1);
        }
        sent = run(book, state, user, u"Other:pass"_s, &error);
        QCOMPARE(error, 0);
        QVERIFY(!sent.isEmpty());
        QCOMPARE(sent.first().hasHeader("Authorization"), atOnce);
        int refused = 0;
        for (const RecordedRequest &r : std::as_const(sent))
            refused += r.hasHeader("Authorization") ? 0 : 1;
        QCOMPARE(refused, atOnce ? 0 : 1);
        if (atOnce)
            QVERIFY(sent.first().header("Authorization").startsWith("Basic "));
    }
};

QTEST_GUILESS_MAIN(TestSyncCredentials)
#include "tst_synccredentials.moc"
