// The launcher the interoperability tests stand on: the servers come up on
// loopback, answer DAV requests, enforce their credentials and go away.
#include "davserverprocess.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace QuenorTest;

namespace {
// Asks for resourcetype alone, the property that says what kind of collection a URL names.
// servesSeededCollections() then only has to look for "calendar" or "addressbook" in the raw
// answer.
const QByteArray PropfindResourceType = R"(<?xml version="1.0" encoding="utf-8"?>
<D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/></D:prop></D:propfind>
)";

// Only the exact value "true" counts as CI. There a server that is not installed is not skipped,
// so start() runs and its failure fails the test.
bool mustRun()
{
    return qEnvironmentVariable("CI") == QLatin1String("true");
}
} // namespace

// Each row of the server tests starts its own DavServerProcess on the stack, so no state passes
// between rows and the server's lifetime is the enclosing scope. The last test needs no DAV
// server: it reads what rawRequest() puts on the wire, which the other tests depend on.
class TestDavServerProcess : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void servesSeededCollections_data();
    void servesSeededCollections();
    void refusesWrongPassword_data();
    void refusesWrongPassword();
    void rawRequestSendsCredentialsAsHeader();
};

void TestDavServerProcess::servesSeededCollections_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("radicale") << int(DavServerProcess::Radicale);
    QTest::newRow("xandikos") << int(DavServerProcess::Xandikos);
    QTest::newRow("cyrus") << int(DavServerProcess::Cyrus);
}

void TestDavServerProcess::servesSeededCollections()
{
    QFETCH(int, kind);
    const auto k = DavServerProcess::Kind(kind);
    if (!DavServerProcess::isInstalled(k) && !mustRun()) {
        QSKIP("server not installed");
    }
    // Declared outside the block because it is needed once the server object is gone.
    quint16 port = 0;
    {
        DavServerProcess server(k);
        QString whyNot;
        QVERIFY2(server.start(&whyNot), qPrintable(whyNot));
        port = server.port();
        QVERIFY(port != 0);
        QVERIFY(!server.storageDir().isEmpty());
        QCOMPARE(server.calendarUrl().host(), u"127.0.0.1"_s);
        // With false the URL must name no user. The requests below use calendarUrl() and
        // addressBookUrl(), which do carry credentials.
        QCOMPARE(server.rootUrl(false).userName(), QString());

        // Depth 0 limits the answer to the collection itself, so the words searched for below do
        // not come from an item inside it.
        const QList<QPair<QByteArray, QByteArray>> headers
            = { { "Depth", "0" }, { "Content-Type", "application/xml" } };
        const RawResponse calendar
            = rawRequest("PROPFIND", server.calendarUrl(), PropfindResourceType, headers);
        QCOMPARE(calendar.status, 207);
        QVERIFY2(calendar.body.contains("calendar"), calendar.body.constData());
        const RawResponse contacts
            = rawRequest("PROPFIND", server.addressBookUrl(), PropfindResourceType, headers);
        QCOMPARE(contacts.status, 207);
        QVERIFY2(contacts.body.contains("addressbook"), contacts.body.constData());
        QVERIFY(!calendar.header("Content-Type").isEmpty());
    }
    // Gone with the object.
    QUrl root;
    root.setScheme(u"http"_s);
    root.setHost(u"127.0.0.1"_s);
    root.setPort(port);
    root.setPath(u"/"_s);
    // No HTTP answer has status 0, so this comparison holds only if nothing answers on the old
    // port any more.
    QCOMPARE(rawRequest("OPTIONS", root, QByteArray(), {}, 2000).status, 0);
}

void TestDavServerProcess::refusesWrongPassword_data()
{
    QTest::addColumn<int>("kind");
    // Xandikos has no row, so this test says nothing about how it treats credentials.
    QTest::newRow("radicale") << int(DavServerProcess::Radicale);
    QTest::newRow("cyrus") << int(DavServerProcess::Cyrus);
}

void TestDavServerProcess::refusesWrongPassword()
{
    QFETCH(int, kind);
    const auto k = DavServerProcess::Kind(kind);
    if (!DavServerProcess::isInstalled(k) && !mustRun()) {
        QSKIP("server not installed");
    }
    DavServerProcess server(k);
    QString whyNot;
    QVERIFY2(server.start(&whyNot), qPrintable(whyNot));
    // Pins the real password, so that "wrong" below is known to differ from it.
    QCOMPARE(server.password(), u"secret"_s);
    // Only the password is replaced. The user name stays valid, so the 401 is about the password.
    QUrl wrong = server.calendarUrl();
    wrong.setPassword(u"wrong"_s);
    QCOMPARE(rawRequest("PROPFIND", wrong, PropfindResourceType, { { "Depth", "0" } }).status, 401);
    QUrl anonymous = server.calendarUrl();
    // An empty user info removes both name and password, which covers the request without any
    // credentials.
    anonymous.setUserInfo(QString());
    QCOMPARE(rawRequest("PROPFIND", anonymous, PropfindResourceType, { { "Depth", "0" } }).status, 401);
}

void TestDavServerProcess::rawRequestSendsCredentialsAsHeader()
{
    QTcpServer listener;
    // Port 0 lets the system pick a free port, read back below with serverPort().
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    QByteArray received;
    // The listener lives in the test's own thread, so this handler runs only while rawRequest()
    // lets the event loop turn.
    connect(&listener, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *socket = listener.nextPendingConnection();
        connect(socket, &QTcpSocket::readyRead, socket, [&received, socket] {
            // A request may arrive in several pieces. They are collected until the blank line and
            // the whole body are there, and only then is the answer sent.
            received += socket->readAll();
            if (received.contains("\r\n\r\nbody")) {
                socket->write("HTTP/1.1 201 Created\r\nX-Test: yes\r\nContent-Length: 2\r\n\r\nok");
                socket->disconnectFromHost();
            }
        });
    });
    QUrl url;
    url.setScheme(u"http"_s);
    url.setHost(u"127.0.0.1"_s);
    url.setPort(listener.serverPort());
    url.setPath(u"/a/b/"_s);
    url.setUserName(u"alice"_s);
    const QString password = u"s3cr:t"_s; // a colon must survive the Basic encoding
    url.setPassword(password);

    const RawResponse response = rawRequest("MKCALENDAR", url, "body", { { "Depth", "1" } });
    QCOMPARE(response.status, 201);
    QCOMPARE(response.body, QByteArray("ok"));
    // Sent as "X-Test" and asked for as "x-test": header names must match whatever their case.
    QCOMPARE(response.header("x-test"), QByteArray("yes"));
    QVERIFY(received.startsWith("MKCALENDAR /a/b/ HTTP/1.1\r\n"));
    QVERIFY(received.contains(
        QByteArray("\r\nAuthorization: Basic " + (u"alice:"_s + password).toUtf8().toBase64() + "\r\n")));
    QVERIFY(received.contains("\r\nDepth: 1\r\n"));
    // The password may appear only in its Base64 form, so a copy left in the request line, for
    // example, fails here.
    QVERIFY(!received.contains(password.toUtf8()));
}

QTEST_GUILESS_MAIN(TestDavServerProcess)
#include "tst_davserverprocess.moc"
