// DavUrl as a value (sharing, display form without credentials, the stream
// format callers persist) and the ProtocolInfo name switches.
#include <Quenor/davurl.h>
#include <Quenor/protocolinfo.h>

#include <QBuffer>
#include <QDataStream>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;

class TestDavUrl : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void defaults();
    void copiesAreIndependent();
    void moveAndReassign();
    void displayStringDropsCredentials_data();
    void displayStringDropsCredentials();
    void streamRoundTrip_data();
    void streamRoundTrip();
    void streamWithCredentialsReads();
    void streamLayout();
    void streamedProtocolText_data();
    void streamedProtocolText();
    void protocolNames_data();
    void protocolNames();
    void protocolByNameSpellings_data();
    void protocolByNameSpellings();
    void protocolByNameUnknown_data();
    void protocolByNameUnknown();
};

void TestDavUrl::defaults()
{
    const DavUrl url;
    QCOMPARE(url.protocol(), CalDav);
    QVERIFY(url.url().isEmpty());
    QVERIFY(url.toDisplayString().isEmpty());

    const QUrl u(u"http://127.0.0.1/c/"_s);
    const DavUrl withValues(u, GroupDav);
    QCOMPARE(withValues.url(), u);
    QCOMPARE(withValues.protocol(), GroupDav);
}

void TestDavUrl::copiesAreIndependent()
{
    DavUrl original(QUrl(u"http://127.0.0.1/a/"_s), CardDav);
    DavUrl copy = original;
    copy.setUrl(QUrl(u"http://127.0.0.1/b/"_s));
    copy.setProtocol(GroupDav);
    QCOMPARE(original.url(), QUrl(u"http://127.0.0.1/a/"_s));
    QCOMPARE(original.protocol(), CardDav);
    QCOMPARE(copy.url(), QUrl(u"http://127.0.0.1/b/"_s));

    DavUrl assigned;
    assigned = original;
    original.setUrl(QUrl(u"http://127.0.0.1/changed/"_s));
    QCOMPARE(assigned.url(), QUrl(u"http://127.0.0.1/a/"_s));
    QCOMPARE(assigned.protocol(), CardDav);
}

void TestDavUrl::moveAndReassign()
{
    DavUrl source(QUrl(u"http://127.0.0.1/a/"_s), CardDav);
    DavUrl target(std::move(source));
    QCOMPARE(target.url(), QUrl(u"http://127.0.0.1/a/"_s));
    QCOMPARE(target.protocol(), CardDav);
    // A moved-from object may be assigned to again.
    source = DavUrl(QUrl(u"http://127.0.0.1/b/"_s), GroupDav);
    QCOMPARE(source.protocol(), GroupDav);
    DavUrl other;
    other = std::move(target);
    QCOMPARE(other.url(), QUrl(u"http://127.0.0.1/a/"_s));
}

void TestDavUrl::displayStringDropsCredentials_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("display");
    QTest::newRow("user and password")
        << u"http://alice:secret@127.0.0.1:8080/cal/"_s << u"http://127.0.0.1:8080/cal/"_s;
    QTest::newRow("user only") << u"https://alice@127.0.0.1/cal/"_s << u"https://127.0.0.1/cal/"_s;
    QTest::newRow("encoded user info")
        << u"https://Bob%40x:p%3Aw@Host.Example/a/b"_s << u"https://host.example/a/b"_s;
    QTest::newRow("pretty-decoded rest") << u"http://alice:secret@127.0.0.1/my%20cal/%C3%A4.ics?x=a%20b#f"_s
                                         << u"http://127.0.0.1/my cal/ä.ics?x=a b#f"_s;
    QTest::newRow("no user info") << u"http://127.0.0.1/"_s << u"http://127.0.0.1/"_s;
}

void TestDavUrl::displayStringDropsCredentials()
{
    QFETCH(QString, url);
    QFETCH(QString, display);
    const DavUrl davUrl(QUrl(url), CalDav);
    QCOMPARE(davUrl.toDisplayString(), display);
    // The URL itself keeps them.
    QCOMPARE(davUrl.url(), QUrl(url));
}

void TestDavUrl::streamRoundTrip_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<int>("version");
    QTest::newRow("caldav") << int(CalDav) << QUrl(u"http://alice:secret@127.0.0.1/cal/"_s)
                            << int(QDataStream::Qt_6_4);
    QTest::newRow("carddav") << int(CardDav) << QUrl(u"https://127.0.0.1/ab/x%20y/"_s)
                             << int(QDataStream::Qt_6_4);
    QTest::newRow("groupdav, old stream")
        << int(GroupDav) << QUrl(u"http://127.0.0.1/g/"_s) << int(QDataStream::Qt_5_15);
    QTest::newRow("empty url") << int(CardDav) << QUrl() << int(QDataStream::Qt_6_4);
    // Values outside the enumeration are kept as read.
    QTest::newRow("unknown number") << 7 << QUrl(u"http://127.0.0.1/"_s) << int(QDataStream::Qt_6_4);
}

void TestDavUrl::streamRoundTrip()
{
    QFETCH(int, protocol);
    QFETCH(QUrl, url);
    QFETCH(int, version);

    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(version);
        out << DavUrl(url, Protocol(protocol));
    }
    QDataStream in(bytes);
    in.setVersion(version);
    DavUrl read(QUrl(u"http://127.0.0.1/previous/"_s), GroupDav);
    in >> read;
    QCOMPARE(in.status(), QDataStream::Ok);
    QVERIFY(in.atEnd());
    QCOMPARE(int(read.protocol()), protocol);
    // A stream never keeps the credentials.
    QCOMPARE(read.url(), url.adjusted(QUrl::RemoveUserInfo));
    QVERIFY(!bytes.contains("secret"));
    QVERIFY(!bytes.contains("alice"));
}

// What earlier versions wrote, the URL with user name and password, reads as
// it was written.
void TestDavUrl::streamWithCredentialsReads()
{
    const QUrl url(u"http://alice:secret@127.0.0.1/cal/"_s);
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << u"1"_s << url;
    }
    QDataStream in(bytes);
    DavUrl read;
    in >> read;
    QCOMPARE(in.status(), QDataStream::Ok);
    QVERIFY(in.atEnd());
    QCOMPARE(read.url(), url);
    QCOMPARE(read.protocol(), CardDav);
}

void TestDavUrl::streamLayout()
{
    // The first field is the protocol number as text, the second the QUrl.
    const QUrl url(u"http://127.0.0.1/ab/"_s);
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << DavUrl(url, CardDav);
    }
    QByteArray expected;
    {
        QDataStream out(&expected, QIODevice::WriteOnly);
        out << u"1"_s << url;
    }
    QCOMPARE(bytes, expected);

    QDataStream in(bytes);
    QString protocolText;
    QUrl readUrl;
    in >> protocolText >> readUrl;
    QCOMPARE(protocolText, u"1"_s);
    QCOMPARE(readUrl, url);
}

void TestDavUrl::streamedProtocolText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("protocol");
    QTest::newRow("0") << u"0"_s << int(CalDav);
    QTest::newRow("2") << u"2"_s << int(GroupDav);
    QTest::newRow("not a number") << u"CardDav"_s << int(CalDav);
    QTest::newRow("empty") << QString() << int(CalDav);
    QTest::newRow("hexadecimal") << u"0x1"_s << int(CalDav);
    QTest::newRow("out of 32-bit range") << u"4294967297"_s << int(CalDav);
    QTest::newRow("negative") << u"-3"_s << -3;
}

void TestDavUrl::streamedProtocolText()
{
    QFETCH(QString, text);
    QFETCH(int, protocol);
    const QUrl url(u"http://127.0.0.1/stored/"_s);
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << text << url;
    }
    QDataStream in(bytes);
    DavUrl read(QUrl(), CardDav);
    in >> read;
    QCOMPARE(int(read.protocol()), protocol);
    QCOMPARE(read.url(), url);
}

void TestDavUrl::protocolNames_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("contactsMimeType");
    QTest::newRow("caldav") << int(CalDav) << u"CalDav"_s << QString();
    QTest::newRow("carddav") << int(CardDav) << u"CardDav"_s << u"text/vcard"_s;
    QTest::newRow("groupdav") << int(GroupDav) << u"GroupDav"_s << u"text/x-vcard"_s;
    QTest::newRow("3") << 3 << QString() << QString();
    QTest::newRow("-1") << -1 << QString() << QString();
}

void TestDavUrl::protocolNames()
{
    QFETCH(int, protocol);
    QFETCH(QString, name);
    QFETCH(QString, contactsMimeType);
    const QString actualName = ProtocolInfo::protocolName(Protocol(protocol));
    QCOMPARE(actualName, name);
    QCOMPARE(actualName.isNull(), name.isNull());
    const QString mimeType = ProtocolInfo::contactsMimeType(Protocol(protocol));
    QCOMPARE(mimeType, contactsMimeType);
    QCOMPARE(mimeType.isNull(), contactsMimeType.isNull());
    if (!name.isNull()) {
        QCOMPARE(int(ProtocolInfo::protocolByName(name)), protocol);
    }
}

void TestDavUrl::protocolByNameSpellings_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("protocol");
    QTest::newRow("CardDAV") << u"CardDAV"_s << int(CardDav);
    QTest::newRow("carddav") << u"carddav"_s << int(CardDav);
    QTest::newRow("CARDDAV") << u"CARDDAV"_s << int(CardDav);
    QTest::newRow("CalDAV") << u"CalDAV"_s << int(CalDav);
    QTest::newRow("caldav") << u"caldav"_s << int(CalDav);
    QTest::newRow("GroupDAV") << u"GroupDAV"_s << int(GroupDav);
    QTest::newRow("GROUPDAV") << u"GROUPDAV"_s << int(GroupDav);
    QTest::newRow("groupdav") << u"groupdav"_s << int(GroupDav);
}

// Whatever the letter case, a dialect's name names that dialect, without a
// critical line.
void TestDavUrl::protocolByNameSpellings()
{
    QFETCH(QString, name);
    QFETCH(int, protocol);
    static int criticals = 0;
    criticals = 0;
    const QtMessageHandler previous
        = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &) {
              if (type == QtCriticalMsg) {
                  ++criticals;
              }
          });
    const Protocol found = ProtocolInfo::protocolByName(name);
    qInstallMessageHandler(previous);
    QCOMPARE(int(found), protocol);
    QCOMPARE(criticals, 0);
}

void TestDavUrl::protocolByNameUnknown_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("trailing space") << u"CardDav "_s;
    QTest::newRow("leading space") << u" GroupDAV"_s;
    QTest::newRow("no dialect") << u"WebDav"_s;
    QTest::newRow("prefix") << u"Card"_s;
    QTest::newRow("empty") << QString();
    QTest::newRow("number") << u"1"_s;
}

void TestDavUrl::protocolByNameUnknown()
{
    QFETCH(QString, name);
    QTest::ignoreMessage(QtCriticalMsg, qPrintable(u"Unexpected protocol name : "_s + name));
    QCOMPARE(ProtocolInfo::protocolByName(name), CalDav);
}

QTEST_GUILESS_MAIN(TestDavUrl)
#include "tst_davurl.moc"
