// Where jobs send requests and credentials: href and Location
// resolution, the origin rule for user information, header lookup.
#include "jobs/davhttpheaders_p.h"
#include "jobs/davurlresolution_p.h"

#include <QDataStream>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;

class TestDavUrlResolution : public QObject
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

        QTest::newRow("same origin") << u"http://alice:p%40ss%3Aw@h/"_s << u"http://h/x/"_s << u"alice"_s
                                     << u"p@ss:w"_s;
        // An href naming another origin gets no credentials (as curl does).
        QTest::newRow("other host") << u"http://alice:pw@h/"_s << u"http://other/x/"_s << QString()
                                    << QString();
        QTest::newRow("https, other host")
            << u"https://alice:pw@h/"_s << u"https://other/x/"_s << QString() << QString();
        QTest::newRow("other port") << u"http://alice:pw@h/"_s << u"http://h:8080/x/"_s << QString()
                                    << QString();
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

    void resolve_data()
    {
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QString>("expected");
        QTest::newRow("absolute path") << u"/other/x.ics"_s << u"https://u:p@dav.test:8443/other/x.ics"_s;
        QTest::newRow("encoded path") << u"/cal/a%20b.ics"_s << u"https://u:p@dav.test:8443/cal/a%20b.ics"_s;
        QTest::newRow("full URL") << u"http://host.test/y.ics"_s << u"http://host.test/y.ics"_s;
        QTest::newRow("relative") << u"item.ics"_s << u"https://u:p@dav.test:8443/cal/item.ics"_s;
        QTest::newRow("relative up") << u"../x.ics"_s << u"https://u:p@dav.test:8443/x.ics"_s;
        QTest::newRow("white space") << u"\n  /cal/w.ics \n"_s << u"https://u:p@dav.test:8443/cal/w.ics"_s;
    }

    void resolve()
    {
        QFETCH(QString, reference);
        QFETCH(QString, expected);
        const QUrl base(u"https://u:p@dav.test:8443/cal/"_s);
        QCOMPARE(resolveDavReference(base, reference).toString(QUrl::FullyEncoded), expected);
    }

    void credentialsOrigin_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<bool>("downgrade");
        QTest::newRow("same origin") << u"http://h.test:8080/a"_s << u"http://h.test:8080/b"_s << true
                                     << false;
        QTest::newRow("default port spelt out")
            << u"http://h.test/a"_s << u"http://h.test:80/b"_s << true << false;
        QTest::newRow("host letter case") << u"https://H.test/a"_s << u"https://h.test/b"_s << true << false;
        QTest::newRow("https form, same port")
            << u"http://h.test:8080/a"_s << u"https://h.test:8080/b"_s << true << false;
        QTest::newRow("https form, default ports")
            << u"http://h.test/a"_s << u"https://h.test/b"_s << true << false;
        QTest::newRow("other port") << u"http://h.test:8080/a"_s << u"http://h.test:8081/a"_s << false
                                    << false;
        QTest::newRow("other host") << u"http://h.test/a"_s << u"http://evil.test/a"_s << false << false;
        QTest::newRow("https to http") << u"https://h.test/a"_s << u"http://h.test/a"_s << false << true;
        QTest::newRow("https to http, same port")
            << u"https://h.test:8443/a"_s << u"http://h.test:8443/a"_s << false << true;
        QTest::newRow("https upgrade on another port")
            << u"http://h.test/a"_s << u"https://h.test:8443/a"_s << false << false;
    }

    void credentialsOrigin()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, allowed);
        QFETCH(bool, downgrade);
        QCOMPARE(mayCarryCredentials(QUrl(from), QUrl(to)), allowed);
        QCOMPARE(isTlsDowngrade(QUrl(from), QUrl(to)), downgrade);

        QUrl withUser(from);
        withUser.setUserName(u"al ice"_s);
        withUser.setPassword(u"p@ss:w%rd"_s);
        const QUrl result = withCredentialsOf(QUrl(to), withUser);
        QCOMPARE(result.adjusted(QUrl::RemoveUserInfo), QUrl(to));
        if (allowed) {
            // Round trip without mangling special characters.
            QCOMPARE(result.userName(), u"al ice"_s);
            QCOMPARE(result.password(), u"p@ss:w%rd"_s);
        } else {
            QVERIFY(result.userInfo().isEmpty());
        }
    }

    void targetOwnUserInfoIsReplaced()
    {
        const QUrl result = withCredentialsOf(QUrl(u"http://mallory@h.test/x"_s), QUrl(u"http://h.test/"_s));
        QVERIFY(result.userInfo().isEmpty());
    }

    // The answer-wide shortcut gives every href the URL, credentials and
    // display key that the rule applied to the href on its own gives.
    void hrefResolverMatchesTheRule_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("configured");
        const QString configured = u"http://al%20ice:p%40ss%3Aw@127.0.0.1:8080/dav/"_s;
        QTest::newRow("same origin") << u"http://127.0.0.1:8080/dav/cal/?x=1"_s << configured;
        QTest::newRow("base with user information")
            << u"http://bob:pw@127.0.0.1:8080/dav/cal/"_s << configured;
        QTest::newRow("user without password")
            << u"http://127.0.0.1:8080/dav/cal/"_s << u"http://alice@127.0.0.1:8080/"_s;
        QTest::newRow("empty password")
            << u"http://127.0.0.1:8080/dav/cal/"_s << u"http://alice:@127.0.0.1:8080/"_s;
        QTest::newRow("no credentials") << u"http://127.0.0.1:8080/dav/cal/"_s << u"http://127.0.0.1:8080/"_s;
        QTest::newRow("base on another origin") << u"https://other.test/dav/"_s << configured;
        QTest::newRow("https form of the configured origin")
            << u"https://127.0.0.1:8080/dav/"_s << configured;
        QTest::newRow("base path encoded") << u"http://127.0.0.1:8080/dav/a%20b/"_s << configured;
        QTest::newRow("base path not encoded") << u"http://127.0.0.1:8080/dav/Zürich €/"_s << configured;
        QTest::newRow("base path without slash") << u"http://127.0.0.1:8080/dav/cal"_s << configured;
        QTest::newRow("no base path") << u"http://127.0.0.1:8080"_s << configured;
    }

    void hrefResolverMatchesTheRule()
    {
        QFETCH(QString, base);
        QFETCH(QString, configured);
        const QUrl baseUrl(base);
        const QUrl configuredUrl(configured);
        const QStringList hrefs = { u"/dav/cal/a%20b.ics"_s, u"/dav/cal/Z%C3%BCrich €.ics"_s,
            u"  /dav/cal/spaced.ics\n "_s, u"/dav/cal/q%3Fh%23.ics"_s, u"//double/slash"_s, u"/"_s,
            u"rel.ics"_s, u"../up/"_s, u"http://127.0.0.1:8080/full.ics"_s,
            u"http://x:y@127.0.0.1:8080/own.ics"_s, u"https://127.0.0.1:8080/tls.ics"_s,
            u"http://far.test/far.ics"_s, QString(), u"/dav/cal/"_s, u"/dav/cal//x.ics"_s,
            u"/dav/cal/sub/x.ics"_s, u"/dav/calx.ics"_s, u"/dav/cal"_s, u"/dav/a%20b/x.ics"_s,
            u"/dav/a b/x.ics"_s, u"/dav/a%20b/?q#f"_s, u"/dav/Z%C3%BCrich%20%E2%82%AC/x.ics"_s,
            u"/dav/Zürich €/x y.ics"_s, u"/dav/cal/%2e%2e/up"_s };
        const HrefResolver list(baseUrl, configuredUrl, HrefResolver::WithCredentialsOf);
        const HrefResolver discovery(baseUrl, configuredUrl, HrefResolver::PutCredentials);
        for (const QString &href : hrefs) {
            const QUrl expected = withCredentialsOf(
                resolveDavReference(baseUrl, href).adjusted(QUrl::RemoveUserInfo), configuredUrl);
            const QUrl listed = list.resolve(href);
            QCOMPARE(listed, expected);
            QCOMPARE(listed.toString(QUrl::FullyEncoded), expected.toString(QUrl::FullyEncoded));
            QCOMPARE(listed.toDisplayString(QUrl::RemoveUserInfo),
                expected.adjusted(QUrl::RemoveUserInfo).toDisplayString());

            QUrl put = Quenor::urlFromHref(baseUrl, href);
            Quenor::putCredentials(put, configuredUrl);
            const QUrl discovered = discovery.resolve(href);
            QCOMPARE(discovered, put);
            QCOMPARE(discovered.toString(QUrl::FullyEncoded), put.toString(QUrl::FullyEncoded));

            // The DavUrl form, which may build its URL only when asked, and
            // its copies, which change on their own.
            const DavUrl listedDav = list.resolveDavUrl(href, CardDav);
            QCOMPARE(listedDav.protocol(), CardDav);
            QCOMPARE(listedDav.url(), expected);
            QCOMPARE(listedDav.url().toString(QUrl::FullyEncoded), expected.toString(QUrl::FullyEncoded));
            QCOMPARE(listedDav.toDisplayString(), expected.adjusted(QUrl::RemoveUserInfo).toDisplayString());
            QCOMPARE(discovery.resolveDavUrl(href, GroupDav).url(), put);
            DavUrl copy = listedDav;
            copy.setProtocol(CalDav);
            QCOMPARE(copy.url(), expected);
            copy.setUrl(baseUrl);
            QCOMPARE(copy.url(), baseUrl);
            QCOMPARE(listedDav.url(), expected);
            QCOMPARE(listedDav.protocol(), CardDav);
            QByteArray streamed;
            {
                QDataStream out(&streamed, QIODevice::WriteOnly);
                out << listedDav;
            }
            QDataStream in(streamed);
            DavUrl read;
            in >> read;
            // Streamed without the credentials.
            QCOMPARE(read.url(), expected.adjusted(QUrl::RemoveUserInfo));
            QCOMPARE(read.protocol(), CardDav);
        }
    }

    void headerValue_data()
    {
        QTest::addColumn<QString>("headers");
        QTest::addColumn<QString>("value");
        QTest::newRow("none") << u"Content-Type: text/plain"_s << QString();
        QTest::newRow("one") << u"Content-Type: text/plain\nETag: \"a b\""_s << u"\"a b\""_s;
        QTest::newRow("letter case") << u"etag: W/\"x\""_s << u"W/\"x\""_s;
        QTest::newRow("last wins") << u"ETag: \"1\"\nX: y\nEtag: \"2\""_s << u"\"2\""_s;
        QTest::newRow("no space") << u"ETag:\"1\""_s << QString();
        QTest::newRow("prefix only at line start") << u"X-ETag: \"1\""_s << QString();
        QTest::newRow("empty lines kept") << u"\n\nETag: \"3\"\n"_s << u"\"3\""_s;
    }

    void headerValue()
    {
        QFETCH(QString, headers);
        QFETCH(QString, value);
        QCOMPARE(lastHeaderValue(headers, u"etag:"), value);
    }
};

QTEST_GUILESS_MAIN(TestDavUrlResolution)
#include "tst_davurlresolution.moc"
