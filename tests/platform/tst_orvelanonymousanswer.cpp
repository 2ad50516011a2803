// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// A caller that found an answer anonymous (a server that never challenges)
// makes the origin want credentials: later requests there carry them at
// once, and only there.
#include "orveltestutil.h"
#include "scriptedserver.h"

using namespace Qt::StringLiterals;
using namespace QuenorTest;

class TestOrvelAnonymousAnswer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { OrvelIO::clearBearerTokens(); }

    void originWantsCredentials_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("otherOrigin"); // the answer came from another port
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<bool>("wanted");
        QTest::addColumn<QByteArray>("next"); // the Authorization of the next request
        const QByteArray basic = "Basic " + QByteArray("alice:an0n-s3cret").toBase64();
        QTest::newRow("password, same origin") << u"alice"_s << false << QByteArray() << true << basic;
        QTest::newRow("password, another origin") << u"alice"_s << true << QByteArray() << false << QByteArray();
        QTest::newRow("no user name") << QString() << false << QByteArray() << false << QByteArray();
        QTest::newRow("token") << QString() << false << QByteArray("t0ken") << true << QByteArray("Bearer t0ken");
    }

    void originWantsCredentials()
    {
        QFETCH(QString, user);
        QFETCH(bool, otherOrigin);
        QFETCH(QByteArray, token);
        QFETCH(bool, wanted);
        QFETCH(QByteArray, next);
        ScriptedServer server;
        ScriptedServer other;
        QVERIFY(server.listen());
        QVERIFY(other.listen());
        server.setChallengeAnonymous(false);
        if (!token.isEmpty())
            OrvelIO::setBearerToken(server.url(), token);
        const QUrl url = server.url(u"/dav/"_s, user, user.isEmpty() ? QString() : u"an0n-s3cret"_s);

        server.enqueue(CannedResponse::multistatus("<x/>"));
        const TransferOutcome first = waitForOutcome(OrvelIO::davPropFind(url, u"<x/>"_s, u"0"_s));
        QCOMPARE(first.error, 0);
        QVERIFY(!first.sentCredentials);
        QVERIFY(!server.requests().at(0).hasHeader("Authorization"));

        const QUrl answeredBy = otherOrigin ? other.url(u"/dav/"_s) : server.url(u"/dav/"_s);
        QCOMPARE(OrvelIO::rememberCredentialsWanted(url, answeredBy), wanted);

        server.enqueue(CannedResponse::multistatus("<x/>"));
        const TransferOutcome second = waitForOutcome(OrvelIO::davPropFind(url, u"<x/>"_s, u"0"_s));
        QCOMPARE(second.error, 0);
        QCOMPARE(second.sentCredentials, !next.isEmpty());
        QCOMPARE(server.requests().at(1).header("Authorization"), next);
        // Asked again, the origin still wants them: a request that went
        // before without them may be sent again.
        QCOMPARE(OrvelIO::rememberCredentialsWanted(url, answeredBy), wanted);
    }
};

QTEST_GUILESS_MAIN(TestOrvelAnonymousAnswer)
#include "tst_orvelanonymousanswer.moc"
