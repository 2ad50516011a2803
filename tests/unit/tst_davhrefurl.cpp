// Turning hrefs of multistatus answers into URLs, and where credentials may go.
#include "jobs/davhrefurl_p.h"

#include <QTest>

using namespace Qt::StringLiterals;

class TestDavHrefUrl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void urlFromHref_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("expected");

        const QString base = u"http://alice:secret@127.0.0.1:8080/dav/home/?x=1"_s;
        QTest::newRow("absolute path")
            << base << u"/cal/a%20b/"_s << u"http://127.0.0.1:8080/cal/a%20b/?x=1"_s;
        QTest::newRow("complete URL")
            << base << u"https://other.example/p/"_s << u"https://other.example/p/"_s;
        QTest::newRow("complete URL with its own credentials")
            << base << u"http://bob:pw@other.example/p/"_s << u"http://other.example/p/"_s;
        // A relative reference must not turn into a host name.
        QTest::newRow("relative path")
            << u"http://127.0.0.1:8080/dav/home/"_s << u"cal/"_s << u"http://127.0.0.1:8080/dav/home/cal/"_s;
        QTest::newRow("white space around")
            << u"http://127.0.0.1/"_s << u"\n  /cal/\n "_s << u"http://127.0.0.1/cal/"_s;
    }

    void urlFromHref()
    {
        QFETCH(QString, base);
        QFETCH(QString, href);
        QFETCH(QString, expected);
        const QUrl url = Quenor::urlFromHref(QUrl(base), href);
        QCOMPARE(url.toString(QUrl::FullyEncoded), expected);
        QVERIFY(url.userInfo().isEmpty());
    }

    void putCredentials_data()
    {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");

        QTest::newRow("same scheme") << u"http://alice:p%40ss%3Aw@h/"_s << u"http://other/x/"_s << u"alice"_s
                                     << u"p@ss:w"_s;
        QTest::newRow("https to https")
            << u"https://alice:pw@h/"_s << u"https://other/x/"_s << u"alice"_s << u"pw"_s;
        QTest::newRow("http to https")
            << u"http://alice:pw@h/"_s << u"https://h/x/"_s << u"alice"_s << u"pw"_s;
        // Never downgrade: the password would travel in clear text.
        QTest::newRow("https to http")
            << u"https://alice:pw@h/"_s << u"http://h/x/"_s << QString() << QString();
        QTest::newRow("no credentials") << u"http://h/"_s << u"http://h/x/"_s << QString() << QString();
    }

    void putCredentials()
    {
        QFETCH(QString, configured);
        QFETCH(QString, target);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QUrl url(target);
        Quenor::putCredentials(url, QUrl(configured));
        QCOMPARE(url.userName(QUrl::FullyDecoded), user);
        QCOMPARE(url.password(QUrl::FullyDecoded), password);
        QCOMPARE(url.adjusted(QUrl::RemoveUserInfo), QUrl(target));
    }
};

QTEST_GUILESS_MAIN(TestDavHrefUrl)
#include "tst_davhrefurl.moc"
