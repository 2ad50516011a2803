// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The quenor tool run as a user would: against a real Radicale, Xandikos and Cyrus
// started here, and against the scripted server for hostile answers.

#include "davserverprocess.h"
#include "dnstestserver.h"
#include "itemdata.h"
#include "scriptedserver.h"
#include "testfiles.h"
#include "toolrunner.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using QuenorTest::contact;
using QuenorTest::DavServerProcess;
using QuenorTest::icsEvent;

namespace {

using QuenorTest::inCi;
using QuenorTest::readFile;
using QuenorTest::runTool;
using QuenorTest::ToolResult;

// Drops user name and password from the URL. The result serves both as the argument given to the
// tool, which then gets the login by --user and the password argument of runTool(), and as the
// value expected in its output.
QString display(const QUrl &url)
{
    return url.toDisplayString(QUrl::RemoveUserInfo);
}

// Takes the etag from the stderr of a get. The dot does not match a line feed, so the capture ends
// with the header's line, and trimmed() removes a carriage return if there is one. Quotes stay in,
// so the value can go back to --if-match unchanged. Without such a line the result is a null
// string, which itemLifecycle() rules out before it uses the value.
QString etagOf(const ToolResult &get)
{
    const auto match = QRegularExpression(u"ETag: (.*)"_s).match(QString::fromUtf8(get.err));
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}

QuenorTest::CannedResponse xmlAnswer(const QByteArray &body)
{
    return QuenorTest::CannedResponse::multistatus(body);
}

// An answer without a body, as a server gives to a report it refuses.
QuenorTest::CannedResponse statusOnly(int status)
{
    QuenorTest::CannedResponse answer;
    answer.status = status;
    return answer;
}

// Kept out of the raw strings below, where moc would read "//" as a comment.
const QByteArray groupDavNs = "http://groupdav.org/";

// A successful answer that names no resource, which is not the same as an error status. The
// scripts use it where a server has nothing to tell: for the principal and home set lookup, and
// for the calendar queries that do not ask for VEVENT.
const QByteArray emptyMultistatus = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"/>)";

// Discovery on the scripted server: no home set, so the collections come
// from the depth-1 PROPFIND of the URL itself, answered with `collections`.
void serveDiscovery(QuenorTest::ScriptedServer &server, const QByteArray &collections)
{
    using QuenorTest::RecordedRequest;
    // The two PROPFINDs are told apart by their Depth header and not by their path, so the same
    // script serves each test whatever its collections are called. This one answers the lookup of
    // the principal and home set with nothing found.
    server.enqueueFor(
        [](const RecordedRequest &r) {
            return r.method == "PROPFIND" && r.header("Depth") == "0";
        },
        xmlAnswer(emptyMultistatus));
    server.enqueueFor(
        [](const RecordedRequest &r) {
            return r.method == "PROPFIND" && r.header("Depth") == "1";
        },
        xmlAnswer(collections));
}

} // namespace

// The real servers are started once, in initTestCase(), and shared by the slots, which Qt Test
// runs in the order they are declared. What a test leaves on a server is therefore there for the
// later ones, so tests use item and collection names of their own and mostly remove them at the
// end. Tests built on ScriptedServer make their own instance and run even where no real server is
// installed.
class TestQuenorTool : public QObject
{
    Q_OBJECT

private:
    // Each of the three pointers is null when its server is not installed or did not start. The
    // NEED_ macros and the checks in the Xandikos tests turn a null pointer into a skip, or into a
    // failure in CI.
    std::unique_ptr<DavServerProcess> m_radicale;
    std::unique_ptr<DavServerProcess> m_xandikos;
    std::unique_ptr<DavServerProcess> m_cyrus;

    // Returns true only when the server runs and the pointer is set. A server that is not
    // installed gives false without a word, while one that is installed but does not start also
    // leaves a warning with the reason, so that the later skips can be explained from the log.
    bool startServer(DavServerProcess::Kind kind, std::unique_ptr<DavServerProcess> &server)
    {
        if (!DavServerProcess::isInstalled(kind))
            return false;
        server = std::make_unique<DavServerProcess>(kind);
        QString whyNot;
        if (!server->start(&whyNot)) {
            qWarning("%s", qPrintable(whyNot));
            // The tests take a pointer that is not null for a running server, so the object of a
            // failed start must not stay in it.
            server.reset();
            return false;
        }
        return true;
    }

// This has to be a macro: QSKIP and QFAIL end the function they stand in with a return, and from a
// helper function the test itself would run on with a null m_radicale. The do/while makes it one
// statement that takes a semicolon.
#define NEED_RADICALE()                                                                                      \
    do {                                                                                                     \
        if (!m_radicale) {                                                                                   \
            if (inCi())                                                                                      \
                QFAIL("Radicale is needed in CI");                                                           \
            QSKIP("Radicale is not installed");                                                              \
        }                                                                                                    \
    } while (false)

    // Rows for a test over both servers; NEED_SERVER(server) in the test
    // picks the row's server, or skips it (fails in CI) when it is missing.
    static void bothServers()
    {
        // The kind travels as an int. QFETCH looks a column up by name and checks its type, so
        // both must stay the same here and in NEED_SERVER. Tests with a third server append their
        // own row after calling this function.
        QTest::addColumn<int>("kind");
        QTest::newRow("Radicale") << int(DavServerProcess::Radicale);
        QTest::newRow("Xandikos") << int(DavServerProcess::Xandikos);
    }

// The declarations stand outside the do/while on purpose: they put both kind and the named pointer
// into the scope of the test, which goes on to use them. For that reason it can be used only once
// in a function. A kind that is neither Radicale nor Cyrus selects Xandikos.
#define NEED_SERVER(server)                                                                                  \
    QFETCH(int, kind);                                                                                       \
    DavServerProcess *server = kind == DavServerProcess::Radicale ? m_radicale.get()                         \
        : kind == DavServerProcess::Cyrus                         ? m_cyrus.get()                            \
                                                                  : m_xandikos.get();                        \
    do {                                                                                                     \
        if (!server) {                                                                                       \
            if (inCi())                                                                                      \
                QFAIL("the server is needed in CI");                                                         \
            QSKIP("the server is not installed");                                                            \
        }                                                                                                    \
    } while (false)

    // Appended after the arguments of the command itself. Tests over several servers leave it out
    // for a server whose password() is empty, and then run the tool without a login.
    QStringList alice() const
    {
        return { u"--user"_s, u"alice"_s };
    }
    // This and the three helpers below dereference m_radicale without a check. A test may call
    // them only after NEED_RADICALE(), or once it knows that its row is the Radicale one, as
    // mkcolSyncFreeBusy() does for base().
    QString password() const
    {
        return m_radicale->password();
    }
    QString base() const
    {
        return display(m_radicale->rootUrl());
    }
    // Tests append item names straight to this string, as in calendar() + "lifecycle.ics", so it
    // relies on the collection URL ending with a slash. The same holds for addressBook().
    QString calendar() const
    {
        return display(m_radicale->calendarUrl());
    }
    QString addressBook() const
    {
        return display(m_radicale->addressBookUrl());
    }

    // Stores an item without the tool, so that a sync can be tested against content the tool had
    // no part in. It returns the HTTP status. Where a test checks status / 100 == 2, both 201 for
    // a new item and 204 for an overwritten one pass, since each divides to 2.
    int rawPut(const QUrl &url, const QByteArray &body, const QByteArray &type = "text/calendar")
    {
        return QuenorTest::rawRequest("PUT", url, body, { { "Content-Type", type } }).status;
    }

    // QVERIFY2 returns from this helper only: a leak marks the test as failed, but the calling
    // test runs on to its next line. The secret must not be empty, because an empty string is
    // contained in every text. That is why discoverFromServerAddress() asks for the password
    // first.
    void noPasswordIn(const ToolResult &result, const QString &secret)
    {
        QVERIFY2(!result.all().contains(secret), qPrintable(result.all()));
    }

private Q_SLOTS:
    // Qt Test calls this once before the other slots and runs none of them if it fails, so a
    // missing tool binary gives one clear failure instead of one for each test.
    void initTestCase()
    {
        QVERIFY(QFile::exists(QStringLiteral(QUENOR_TOOL_PATH)));
        // The three servers are started before the first check on them. In CI the log then holds
        // the warnings of all that failed, not just of the first one. Outside CI a missing server
        // is no failure here and only makes the tests that need it skip.
        const bool radicale = startServer(DavServerProcess::Radicale, m_radicale);
        const bool xandikos = startServer(DavServerProcess::Xandikos, m_xandikos);
        const bool cyrus = startServer(DavServerProcess::Cyrus, m_cyrus);
        if (inCi()) {
            QVERIFY2(radicale, "Radicale must run in CI");
            QVERIFY2(xandikos, "Xandikos must run in CI");
            QVERIFY2(cyrus, "Cyrus must run in CI");
        }
    }

    // Apart from the mistake its name tells, a row is meant to be a complete command line, so that
    // the refusal comes from that mistake. The URLs point to port 1 of the local host: should a
    // check be missed, the tool would try to connect there and end with another exit code than the
    // one expected.
    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("nothing") << QStringList();
        QTest::newRow("unknown command") << QStringList { u"frobnicate"_s };
        QTest::newRow("missing argument") << QStringList { u"get"_s };
        QTest::newRow("too many arguments") << QStringList { u"get"_s, u"http://127.0.0.1:1/a"_s, u"b"_s };
        QTest::newRow("unknown option") << QStringList { u"get"_s, u"http://127.0.0.1:1/a"_s, u"--frob"_s };
        QTest::newRow("option without value")
            << QStringList { u"put"_s, u"http://127.0.0.1:1/a"_s, u"f"_s, u"--if-match"_s };
        // The address is a well-formed URL, so what is refused here is its scheme.
        QTest::newRow("not a URL") << QStringList { u"get"_s, u"ftp://127.0.0.1/x"_s };
        QTest::newRow("GroupDAV by mail address")
            << QStringList { u"discover"_s, u"ada@example.test"_s, u"--protocol"_s, u"groupdav"_s };
        // "::1" is a valid IPv6 address, so this row shows that the option takes IPv4 only, and
        // not just that it refuses text that is no address.
        QTest::newRow("DNS server not IPv4")
            << QStringList { u"discover"_s, u"ada@example.test"_s, u"--dns-server"_s, u"::1"_s };
        QTest::newRow("bad timeout") << QStringList { u"get"_s, u"http://127.0.0.1:1/a"_s, u"--timeout"_s,
            u"soon"_s };
        QTest::newRow("bad max-size")
            << QStringList { u"get"_s, u"http://127.0.0.1:1/a"_s, u"--max-size"_s, u"-5"_s };
        QTest::newRow("bad max-time")
            << QStringList { u"get"_s, u"http://127.0.0.1:1/a"_s, u"--max-time"_s, u"long"_s };
        QTest::newRow("bad protocol")
            << QStringList { u"discover"_s, u"http://127.0.0.1:1/"_s, u"--protocol"_s, u"ftp"_s };
        QTest::newRow("bad type") << QStringList { u"list"_s, u"http://127.0.0.1:1/c/"_s, u"--type"_s,
            u"memo"_s };
        QTest::newRow("bad time") << QStringList { u"list"_s, u"http://127.0.0.1:1/c/"_s, u"--start"_s,
            u"yesterday"_s };
        QTest::newRow("set nothing") << QStringList { u"set"_s, u"http://127.0.0.1:1/c/"_s };
        QTest::newRow("bad color") << QStringList { u"set"_s, u"http://127.0.0.1:1/c/"_s, u"--color"_s,
            u"red"_s };
        QTest::newRow("principals without filter")
            << QStringList { u"principals"_s, u"http://127.0.0.1:1/"_s };
        QTest::newRow("fetch groupdav") << QStringList { u"fetch"_s, u"http://127.0.0.1:1/c/"_s,
            u"http://127.0.0.1:1/c/a"_s, u"--protocol"_s, u"groupdav"_s };
        const QString c = u"http://127.0.0.1:1/c/"_s;
        QTest::newRow("mkcol without type") << QStringList { u"mkcol"_s, c };
        QTest::newRow("mkcol bad type") << QStringList { u"mkcol"_s, c, u"--type"_s, u"folder"_s };
        // "#12345" has the leading sign but five digits where a colour as #RRGGBB has six. The
        // next row is the reverse case, with six good digits and no sign.
        QTest::newRow("mkcol bad color")
            << QStringList { u"mkcol"_s, c, u"--type"_s, u"calendar"_s, u"--color"_s, u"#12345"_s };
        QTest::newRow("mkcol color without #")
            << QStringList { u"mkcol"_s, c, u"--type"_s, u"calendar"_s, u"--color"_s, u"3A7BD5"_s };
        // VEVENT alone would be accepted, as mkcolSyncFreeBusy() shows, so one unknown name is
        // enough to have the whole list refused.
        QTest::newRow("mkcol unknown component") << QStringList { u"mkcol"_s, c, u"--type"_s, u"calendar"_s,
            u"--components"_s, u"VEVENT,VMEMO"_s };
        // Split at the comma, this value gives two empty names, so the option is present but no
        // component is left.
        QTest::newRow("mkcol no component")
            << QStringList { u"mkcol"_s, c, u"--type"_s, u"calendar"_s, u"--components"_s, u","_s };
        QTest::newRow("mkcol components of an address book")
            << QStringList { u"mkcol"_s, c, u"--type"_s, u"addressbook"_s, u"--components"_s, u"VEVENT"_s };
        QTest::newRow("freebusy without end")
            << QStringList { u"freebusy"_s, c, u"--start"_s, u"2026-01-05T08:00:00Z"_s };
        QTest::newRow("freebusy bad start") << QStringList { u"freebusy"_s, c, u"--start"_s, u"monday"_s,
            u"--end"_s, u"2026-01-05T18:00:00Z"_s };
        // The two times are written in different notations, with and without separators. The tool
        // has to understand both before it can tell that 08:00 comes before 18:00 on the same day.
        QTest::newRow("freebusy end before start") << QStringList { u"freebusy"_s, c, u"--start"_s,
            u"2026-01-05T18:00:00Z"_s, u"--end"_s, u"20260105T080000Z"_s };
        // The time range is a good one here, 08:00 to 09:00, which leaves the attendee as the only
        // thing to refuse: a name with a space and no mail address.
        QTest::newRow("freebusy bad attendee")
            << QStringList { u"freebusy"_s, c, u"--start"_s, u"2026-01-05T08:00:00Z"_s, u"--end"_s,
                   u"2026-01-05T09:00:00Z"_s, u"--attendee"_s, u"bob smith"_s };
        // Refused before anything is sent (127.0.0.1:1 would fail with 2).
        const QString unused = QDir::tempPath() + u"/quenor-usage-never-made"_s;
        // 0 and 65 are numbers outside what the option takes, "many" is no number at all. The row
        // name is made from the value, so a failure tells which of the three it was.
        for (const QString &n : { u"0"_s, u"65"_s, u"many"_s })
            QTest::addRow("sync --connections %s", qPrintable(n))
                << QStringList { u"sync"_s, c, unused, u"--connections"_s, n };
        // 09:00 at an offset of +01:00 is 08:00 in UTC, the very moment of the start. The range is
        // empty although the clock times differ, so the comparison has to be made on moments and
        // not on the text.
        QTest::newRow("freebusy empty range") << QStringList { u"freebusy"_s, c, u"--start"_s,
            u"2026-01-05T08:00:00Z"_s, u"--end"_s, u"2026-01-05T09:00:00+01:00"_s };
    }

    // The exit codes form a contract that the tests rely on throughout: 0 for success, 1 for a
    // command line that is refused, 2 for a failure while doing the work and 3 for a conflict with
    // the server's copy. Here 1 also proves that the mistake was found before the network was
    // used.
    void usageErrors()
    {
        QFETCH(QStringList, args);
        const ToolResult result = runTool(args, u""_s);
        QCOMPARE(result.exitCode, 1);
        QVERIFY(!result.err.isEmpty());
    }

    // The command's name doubles as the failure message, so a command missing from the help is
    // reported by its name. The list is kept by hand: a new command is covered only once it is
    // added here.
    void help()
    {
        const ToolResult result = runTool({ u"help"_s });
        QCOMPARE(result.exitCode, 0);
        for (const char *command : { "discover", "list", "get", "fetch", "put", "delete", "rmcol", "set",
                 "mkcol", "freebusy", "principals", "sync" })
            QVERIFY2(result.out.contains(command), command);
    }

    void discover()
    {
        NEED_RADICALE();
        const ToolResult table = runTool(QStringList { u"discover"_s, base() } + alice(), password());
        QCOMPARE(table.exitCode, 0);
        QVERIFY2(table.out.contains("/alice/calendar/"), table.out.constData());
        QVERIFY(table.out.contains("/alice/contacts/"));
        QVERIFY(table.out.contains("caldav"));
        QVERIFY(table.out.contains("carddav"));
        noPasswordIn(table, password());

        const ToolResult json
            = runTool(QStringList { u"discover"_s, base(), u"--json"_s } + alice(), password());
        QCOMPARE(json.exitCode, 0);
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(json.out, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        const QJsonArray collections = doc.object().value(u"collections"_s).toArray();
        // A set, because only the presence of the two collections counts. The order in which the
        // server lists them does not matter, and neither do further collections.
        QSet<QString> urls;
        for (const QJsonValue &c : collections)
            urls.insert(c.toObject().value(u"url"_s).toString());
        QVERIFY(urls.contains(calendar()));
        QVERIFY(urls.contains(addressBook()));
        noPasswordIn(json, password());

        // Only CardDAV, with the debug log on: still no password anywhere.
        const ToolResult cardOnly
            = runTool(QStringList { u"discover"_s, base(), u"--protocol"_s, u"carddav"_s, u"-v"_s } + alice(),
                password());
        QCOMPARE(cardOnly.exitCode, 0);
        QVERIFY(cardOnly.out.contains("/alice/contacts/"));
        QVERIFY(!cardOnly.out.contains("/alice/calendar/"));
        noPasswordIn(cardOnly, password());
    }

    // A server's address on each server: the well-known URIs (Radicale
    // answers 301, Xandikos 302, Cyrus 301 to /dav/, where it names nobody
    // until asked with the password) lead to the principal, then the home
    // sets.
    void discoverFromServerAddress_data()
    {
        bothServers();
        QTest::newRow("Cyrus") << int(DavServerProcess::Cyrus);
    }

    // The run with -v proves the route by the requests in the debug log, the run with --json
    // proves the result by its fields. Both must name the same principal, which is put together
    // here from the address layout of each server.
    void discoverFromServerAddress()
    {
        NEED_SERVER(server);
        const QString root = display(server->url(u"/"_s));
        // root ends with a slash, so the rest of the path can be appended directly. Cyrus keeps
        // its principals below dav/principals/user/, the two others directly below the root.
        const QString principal
            = root + (kind == DavServerProcess::Cyrus ? u"dav/principals/user/alice/"_s : u"alice/"_s);
        // A server that has no password is asked without --user, which also shows that the tool
        // manages without a login there.
        const QStringList login = server->password().isEmpty() ? QStringList() : alice();
        const ToolResult table
            = runTool(QStringList { u"discover"_s, root, u"-v"_s } + login, server->password());
        QVERIFY2(table.exitCode == 0, qPrintable(table.all()));
        // The log of -v goes to stderr, while the result stays on stdout. Looking for the full
        // request line proves that the well-known address was really asked, and that the
        // collections were not found some other way.
        QVERIFY2(table.err.contains(QByteArray("PROPFIND " + root.toUtf8() + ".well-known/caldav")),
            table.err.constData());
        QVERIFY(table.err.contains(QByteArray("PROPFIND " + root.toUtf8() + ".well-known/carddav")));
        QVERIFY2(table.out.contains(QByteArray("Principal (caldav): " + principal.toUtf8())), table.out.constData());
        QVERIFY(table.out.contains("Home set (carddav): "));
        QVERIFY(table.out.contains(server->calendarUrl().path().toUtf8()));
        QVERIFY(table.out.contains(server->addressBookUrl().path().toUtf8()));
        // An empty password would be found in any output, so the check makes sense only for a
        // server that has one.
        if (!server->password().isEmpty())
            noPasswordIn(table, server->password());

        const ToolResult json
            = runTool(QStringList { u"discover"_s, root, u"--json"_s } + login, server->password());
        QCOMPARE(json.exitCode, 0);
        const QJsonObject doc = QJsonDocument::fromJson(json.out).object();
        const QJsonArray services = doc.value(u"services"_s).toArray();
        // One entry for CalDAV and one for CardDAV. Both must have come from the well-known
        // address and must lead to the same principal, with at least one home set each.
        QCOMPARE(services.size(), 2);
        for (const QJsonValue &service : services) {
            QCOMPARE(service[u"source"_s].toString(), u"well-known"_s);
            QCOMPARE(service[u"principal"_s].toString(), principal);
            QVERIFY(!service[u"homeSets"_s].toArray().isEmpty());
        }
        QSet<QString> urls;
        for (const QJsonValue &c : doc.value(u"collections"_s).toArray())
            urls.insert(c.toObject().value(u"url"_s).toString());
        QVERIFY(urls.contains(display(server->calendarUrl())));
        QVERIFY(urls.contains(display(server->addressBookUrl())));
    }

    // USER@DOMAIN: the SRV records name a port nobody listens on first, then
    // the scripted server (only plain records, so a warning); without TXT
    // path the well-known URI is asked there.
    // records, so a warning), without TXT path: the well-known URI there.
    void discoverFromMailAddress()
    {
        using QuenorTest::CannedResponse;
        using QuenorTest::ScriptedServer;
        ScriptedServer server;
        QVERIFY(server.listen());
        server.setChallengeAnonymous(true);
        // Builds a multistatus with a single response: one href and the properties it has, with
        // status 200. The steps of the discovery below differ only in these two parts.
        auto answer = [](const QByteArray &href, const QByteArray &props) {
            return xmlAnswer(
                R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:response><d:href>)"
                + href + "</d:href><d:propstat><d:prop>" + props
                + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>");
        };
        // Location holds a path without a host, so the tool has to resolve it against the address
        // it asked. From here the script is a chain in which each answer gives the address of the
        // next request: /.well-known/caldav redirects to /dav/, that names the principal
        // /dav/ada/, that names the home set /dav/ada/cals/, and there the calendar work is
        // listed. A wrong turn finds no answer prepared for it.
        CannedResponse moved;
        moved.status = 301;
        moved.headers = { { "Location", "/dav/" } };
        server.enqueueFor(ScriptedServer::matching("PROPFIND", "/.well-known/caldav"), moved);
        server.enqueueFor(ScriptedServer::matching("PROPFIND", "/dav/"),
            answer(
                "/dav/", "<d:current-user-principal><d:href>/dav/ada/</d:href></d:current-user-principal>"));
        server.enqueueFor(ScriptedServer::matching("PROPFIND", "/dav/ada/"),
            answer(
                "/dav/ada/", "<c:calendar-home-set><d:href>/dav/ada/cals/</d:href></c:calendar-home-set>"));
        server.enqueueFor(ScriptedServer::matching("PROPFIND", "/dav/ada/cals/"),
            answer("/dav/ada/cals/work/",
                "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype><d:displayname>Work</"
                "d:displayname>"));

        // Appended: a braced list of one array would copy it instead.
        QJsonArray srvRecords;
        // Listening and closing again yields a port that was free a moment ago, so a connection to
        // it is refused at once and the test need not wait for a timeout. The number must be read
        // before close(), since a closed server no longer reports one.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 closedPort = closed.serverPort();
        closed.close();
        // The fields are priority, weight, port and target. The lower priority value is tried
        // first, so 0 with the closed port comes before 5 with the scripted server, and the tool
        // has to get past a target that refuses it.
        srvRecords.append(QJsonArray { 0, 0, closedPort, u"127.0.0.1"_s });
        srvRecords.append(QJsonArray { 5, 0, server.port(), u"127.0.0.1"_s });
        QuenorTest::DnsTestServer dns;
        QString whyNot;
        // Only the CalDAV record exists. The missing one for CardDAV is expected to give a warning
        // further down and no failure, because one of the two services was found.
        QVERIFY2(dns.start(QJsonObject { { u"_caldav._tcp.example.test"_s,
                               QJsonObject { { u"SRV"_s, srvRecords } } } },
                     &whyNot),
            qPrintable(whyNot));

        const ToolResult result
            = runTool({ u"discover"_s, u"ada@example.test"_s, u"--dns-server"_s, dns.address(), u"--json"_s },
                u"pw-ada-1"_s);
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
        QVERIFY2(result.err.contains("not encrypted"), result.err.constData());
        // RFC 2782: the next target once the first cannot be reached.
        QVERIFY2(result.err.contains("trying the next server"), result.err.constData());
        QVERIFY2(result.err.contains("announces no CardDAV service"), result.err.constData());
        const QJsonObject doc = QJsonDocument::fromJson(result.out).object();
        const QJsonObject caldav = doc.value(u"services"_s).toArray().at(0).toObject();
        // The expected addresses are built on the scripted server's own URL, port included. This
        // shows that the port came from the second SRV record and that the redirect stayed on that
        // server.
        const QString base = display(server.url(u"/"_s));
        QCOMPARE(caldav[u"source"_s].toString(), u"dns"_s);
        QCOMPARE(caldav[u"record"_s].toString(), u"_caldav._tcp.example.test"_s);
        QCOMPARE(caldav[u"encrypted"_s].toBool(), false);
        QCOMPARE(caldav[u"principal"_s].toString(), base + u"dav/ada/"_s);
        QCOMPARE(caldav[u"homeSets"_s].toArray().at(0).toString(), base + u"dav/ada/cals/"_s);
        const QJsonArray collections = doc.value(u"collections"_s).toArray();
        QCOMPARE(collections.size(), 1);
        QCOMPARE(collections.at(0)[u"displayName"_s].toString(), u"Work"_s);
        // The login name is the part before "@".
        for (const QuenorTest::RecordedRequest &request : server.requests())
            QCOMPARE(request.header("Authorization"), "Basic " + QByteArray("ada:pw-ada-1").toBase64());
        noPasswordIn(result, u"pw-ada-1"_s);

        // A domain that announces neither service is a failure.
        const ToolResult none = runTool(
            { u"discover"_s, u"ada@nothing.test"_s, u"--dns-server"_s, dns.address() }, u"pw-ada-1"_s);
        QCOMPARE(none.exitCode, 2);
        QVERIFY2(none.err.contains("announces no CalDAV service"), none.err.constData());
    }

    void wrongPassword_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("discover") << u"discover"_s;
        QTest::newRow("list") << u"list"_s;
        QTest::newRow("get") << u"get"_s;
        QTest::newRow("delete") << u"delete"_s;
        QTest::newRow("sync") << u"sync"_s;
    }

    // Runs each command with the arguments it needs, so that the login is what fails and not the
    // command line: that would give exit code 1. The second run repeats it with --json.
    void wrongPassword()
    {
        NEED_RADICALE();
        QFETCH(QString, command);
        QTemporaryDir dir;
        QStringList args { command };
        if (command == "discover"_L1)
            args << base();
        else if (command == "list"_L1)
            args << calendar();
        else if (command == "sync"_L1)
            args << base() << dir.filePath(u"mirror"_s);
        else
            args << calendar() + u"nothing.ics"_s;
        // An unusual text, so that finding it in the output can only mean that the tool printed
        // the password.
        const QString wrong = u"not-the-password-42"_s;
        const ToolResult result = runTool(args + alice(), wrong);
        QCOMPARE(result.exitCode, 2);
        QVERIFY(result.err.startsWith("quenor: "));
        noPasswordIn(result, wrong);

        // For scripts the failure is a JSON document too.
        const ToolResult json = runTool(args + alice() + QStringList { u"--json"_s }, wrong);
        QCOMPARE(json.exitCode, 2);
        QJsonParseError error;
        const QJsonObject doc = QJsonDocument::fromJson(json.out, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QVERIFY(!doc.value(u"error"_s).toString().isEmpty());
        noPasswordIn(json, wrong);
    }

    void passwordFile()
    {
        NEED_RADICALE();
        QTemporaryDir dir;
        QFile file(dir.filePath(u"pw"_s));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The line feed is what an editor or echo leaves at the end of such a file. The login
        // succeeds only if the tool does not take it for a part of the password.
        file.write(password().toUtf8() + "\n");
        // Closing writes the buffered text to disk. Without it the tool, another process, could
        // find the file still empty.
        file.close();
        // runTool() gets no password argument here, so the file has to supply it.
        const ToolResult result
            = runTool(QStringList { u"list"_s, calendar(), u"--password-file"_s, file.fileName() } + alice());
        QCOMPARE(result.exitCode, 0);
    }

    // Without QUENOR_PASSWORD the password is asked on the terminal, and
    // what is typed is not echoed.
    void passwordPrompt()
    {
        NEED_RADICALE();
        // A pseudo-terminal stands in for the user: what is written to the master side arrives as
        // typed text, and what the terminal shows can be read from it. O_NOCTTY keeps the test
        // process from taking it as its own controlling terminal.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(master >= 0);
        // The slave side can be opened only after both calls, so they must come before the process
        // is started.
        QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
        // ptsname() returns a pointer into a buffer that a later call overwrites. The QByteArray
        // keeps a copy, and the lambda below takes that copy with it.
        const QByteArray slave = ::ptsname(master);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A variable inherited from the shell that runs the tests would answer the question before
        // it is asked.
        env.remove(u"QUENOR_PASSWORD"_s);
        process.setProcessEnvironment(env);
        // Runs in the child between fork and exec, so it keeps to plain system calls. The order is
        // fixed: only the leader of a new session that has no terminal yet can take one with
        // TIOCSCTTY. After that the tool reaches the slave as its controlling terminal even though
        // the descriptor opened here is closed, while stdout and stderr remain the pipes of
        // QProcess.
        process.setChildProcessModifier([slave] {
            ::setsid();
            const int fd = ::open(slave.constData(), O_RDWR);
            ::ioctl(fd, TIOCSCTTY, 0);
            ::close(fd);
        });
        process.start(QStringLiteral(QUENOR_TOOL_PATH), QStringList { u"list"_s, calendar() } + alice());
        QByteArray terminal;
        bool typed = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            char buffer[256];
            // Empties the terminal in pieces of up to 256 bytes. The master is non-blocking, so
            // read() returns -1 as soon as nothing is left and the timer's callback ends. A
            // blocking read would stop the event loop and with it the whole test.
            for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
                terminal.append(buffer, n);
            if (!typed && terminal.contains("Password for alice")) {
                // The line feed ends the input as the Enter key would. The flag keeps the password
                // from being typed again on the next tick, as the prompt stays in the collected
                // text.
                const QByteArray line = password().toUtf8() + "\n";
                typed = ::write(master, line.constData(), line.size()) == line.size();
            }
        });
        poll.start(20);
        // The wait runs the event loop, so the timer goes on reading and typing meanwhile. Both
        // happen nowhere else.
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 60000);
        poll.stop();
        ::close(master);
        // Checked first: had the prompt never come, nothing would have been typed, and the checks
        // for an echo below would pass without proving a thing.
        QVERIFY2(typed, terminal.constData());
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(!terminal.contains(password().toUtf8()));
        QVERIFY(!process.readAllStandardError().contains(password().toUtf8()));
    }

    // On a terminal, sync shows how far it got on stderr.
    void progressOnTerminal()
    {
        NEED_RADICALE();
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(master >= 0);
        QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
        const QByteArray slave = ::ptsname(master);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

        QTemporaryDir dir;
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With the password in the environment no question is asked, so the terminal shows nothing
        // but the progress.
        env.insert(u"QUENOR_PASSWORD"_s, password());
        process.setProcessEnvironment(env);
        // Unlike in passwordPrompt(), the slave becomes the stderr of the child, because the tool
        // decides by that stream whether to show progress. dup2() replaces the pipe that QProcess
        // had put there. Stdout remains a pipe, so the two streams can be told apart at the end.
        process.setChildProcessModifier([slave] {
            ::setsid();
            const int fd = ::open(slave.constData(), O_RDWR);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        });
        process.start(QStringLiteral(QUENOR_TOOL_PATH),
            QStringList { u"sync"_s, base(), dir.filePath(u"m"_s) } + alice());
        QByteArray terminal;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            char buffer[256];
            for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
                terminal.append(buffer, n);
        });
        poll.start(20);
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 60000);
        // The timer goes on running during this wait and reads what the tool wrote just before it
        // ended. Closing the master at once could lose the last lines.
        QTest::qWait(100);
        poll.stop();
        ::close(master);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY2(terminal.contains("collection 1 of "), terminal.constData());
        QVERIFY(terminal.contains(" items"));
        // Progress must not mix with the result on stdout, which scripts read. syncTwice() checks
        // the opposite case, where stderr is no terminal and stays empty.
        QVERIFY(!process.readAllStandardOutput().contains("collection 1 of "));
    }

    // Takes one item through its whole life. The steps build on each other: the etag read after
    // the first put is used for the first change, which makes it stale, and the stale value then
    // drives the conflicts that follow. Taking a step out or moving it changes what the later ones
    // prove.
    void itemLifecycle()
    {
        NEED_RADICALE();
        QTemporaryDir dir;
        // The address is chosen by the test and not by the server, so the item can be found again
        // in the listing by comparing URLs.
        const QString itemUrl = calendar() + u"lifecycle.ics"_s;
        const QString file = dir.filePath(u"event.ics"_s);
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(icsEvent("lifecycle-1", "First version"));
        f.close();

        // create
        const ToolResult created = runTool(QStringList { u"put"_s, itemUrl, file } + alice(), password());
        QCOMPARE(created.exitCode, 0);
        QVERIFY2(created.out.contains("created"), created.all().toUtf8().constData());
        // creating again does not overwrite: conflict with the server's copy
        const ToolResult again = runTool(QStringList { u"put"_s, itemUrl, file } + alice(), password());
        QCOMPARE(again.exitCode, 3);
        QVERIFY(again.out.contains("First version"));

        // get: body on stdout, etag on stderr
        const ToolResult got = runTool(QStringList { u"get"_s, itemUrl } + alice(), password());
        QCOMPARE(got.exitCode, 0);
        QVERIFY(got.out.contains("UID:lifecycle-1"));
        // The etag of the first version. It stays the same for the rest of the test and is
        // deliberately not read again after the change.
        const QString etag = etagOf(got);
        QVERIFY(!etag.isEmpty());

        // list and fetch see it
        const ToolResult listed
            = runTool(QStringList { u"list"_s, calendar(), u"--json"_s } + alice(), password());
        QCOMPARE(listed.exitCode, 0);
        const QJsonArray items = QJsonDocument::fromJson(listed.out).object().value(u"items"_s).toArray();
        // The loop checks the fields only for the entry it finds, so the flag is needed to tell a
        // correct entry from one that is not there at all. Other items may be in the calendar too.
        bool found = false;
        for (const QJsonValue &item : items) {
            if (item.toObject().value(u"url"_s).toString() == itemUrl) {
                found = true;
                // The etag from the listing must equal the one that get prints, character for
                // character. Otherwise a value copied from one command could not be used with
                // another.
                QCOMPARE(item.toObject().value(u"etag"_s).toString(), etag);
                QCOMPARE(item.toObject().value(u"kind"_s).toString(), u"event"_s);
            }
        }
        QVERIFY2(found, listed.out.constData());
        // The item is an event, so asking for to-dos must leave it out. The command still
        // succeeds, as an empty result is no error.
        const ToolResult todos
            = runTool(QStringList { u"list"_s, calendar(), u"--type"_s, u"todo"_s } + alice(), password());
        QCOMPARE(todos.exitCode, 0);
        QVERIFY(!todos.out.contains("lifecycle.ics"));
        const ToolResult fetched
            = runTool(QStringList { u"fetch"_s, calendar(), itemUrl } + alice(), password());
        QCOMPARE(fetched.exitCode, 0);
        QVERIFY(fetched.out.contains("UID:lifecycle-1"));

        // modify with the right etag
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The UID stays the same and only the summary changes, as it is a new version of the same
        // event.
        f.write(icsEvent("lifecycle-1", "Second version"));
        f.close();
        const ToolResult modified
            = runTool(QStringList { u"put"_s, itemUrl, file, u"--if-match"_s, etag } + alice(), password());
        QCOMPARE(modified.exitCode, 0);
        QVERIFY(modified.out.contains("modified"));

        // the old etag is stale now: conflict, and the server's copy is shown
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(icsEvent("lifecycle-1", "Lost update"));
        f.close();
        const ToolResult conflict
            = runTool(QStringList { u"put"_s, itemUrl, file, u"--if-match"_s, etag } + alice(), password());
        QCOMPARE(conflict.exitCode, 3);
        QVERIFY2(conflict.out.contains("Second version"), conflict.all().toUtf8().constData());
        // The same conflict again as JSON: a flag says that it is one, and the server's item comes
        // along with its data, so that a script can merge without a further request.
        const ToolResult conflictJson
            = runTool(QStringList { u"put"_s, itemUrl, file, u"--if-match"_s, etag, u"--json"_s } + alice(),
                password());
        QCOMPARE(conflictJson.exitCode, 3);
        const QJsonObject doc = QJsonDocument::fromJson(conflictJson.out).object();
        QCOMPARE(doc.value(u"conflict"_s).toBool(), true);
        QVERIFY(
            doc.value(u"serverItem"_s).toObject().value(u"data"_s).toString().contains(u"Second version"_s));
        // Two changes with the stale etag have been refused by now. Reading the item shows that
        // neither reached the server.
        const ToolResult stillSecond = runTool(QStringList { u"get"_s, itemUrl } + alice(), password());
        QVERIFY(stillSecond.out.contains("Second version"));

        // delete with a stale etag: conflict; then for real
        const ToolResult staleDelete
            = runTool(QStringList { u"delete"_s, itemUrl, u"--if-match"_s, etag } + alice(), password());
        QCOMPARE(staleDelete.exitCode, 3);
        QVERIFY(staleDelete.out.contains("Second version"));
        // Without --if-match the deletion does not depend on a version, so it succeeds although
        // the test does not know the current etag.
        const ToolResult deleted = runTool(QStringList { u"delete"_s, itemUrl } + alice(), password());
        QCOMPARE(deleted.exitCode, 0);

        // gone
        const ToolResult missing = runTool(QStringList { u"get"_s, itemUrl } + alice(), password());
        QCOMPARE(missing.exitCode, 2);
        QVERIFY(missing.err.contains("404"));
        // fetch asks the collection for the item and not the item's own address, so the failure is
        // told in words, where get names the HTTP status. The exit code is the same.
        const ToolResult missingFetch
            = runTool(QStringList { u"fetch"_s, calendar(), itemUrl } + alice(), password());
        QCOMPARE(missingFetch.exitCode, 2);
        QVERIFY(missingFetch.err.contains("not found"));
    }

    void putFromStdin()
    {
        NEED_RADICALE();
        const QString itemUrl = addressBook() + u"stdin.vcf"_s;
        // "-" in place of a file name makes put read the item from its standard input, which is
        // the last argument of runTool().
        const ToolResult created = runTool(QStringList { u"put"_s, itemUrl, u"-"_s, u"--json"_s } + alice(),
            password(), contact("stdin-1", "Grace Hopper"));
        QCOMPARE(created.exitCode, 0);
        const QJsonObject doc = QJsonDocument::fromJson(created.out).object();
        QCOMPARE(doc.value(u"url"_s).toString(), itemUrl);
        // The etag has to be there right after the creation, so that a script can go on to change
        // the item without reading it first.
        QVERIFY(!doc.value(u"etag"_s).toString().isEmpty());
        const ToolResult got = runTool(QStringList { u"get"_s, itemUrl, u"--json"_s } + alice(), password());
        QCOMPARE(got.exitCode, 0);
        QVERIFY(QJsonDocument::fromJson(got.out)
                    .object()
                    .value(u"contentType"_s)
                    .toString()
                    .contains(u"vcard"_s));
        // Removes the contact again, because the address book is shared with the tests that
        // follow.
        QCOMPARE(runTool(QStringList { u"delete"_s, itemUrl } + alice(), password()).exitCode, 0);
    }

    void setAndRemoveCollection()
    {
        NEED_RADICALE();
        const QUrl scratch = m_radicale->url(u"/alice/scratch/"_s);
        // The collection is made by a direct request, so the test of set and rmcol does not depend
        // on mkcol. The name given here differs from the one set later, so the final check cannot
        // pass on the old value.
        const QByteArray mkcalendar = R"(<?xml version="1.0" encoding="utf-8"?>
<C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:set><D:prop>
<D:displayname>Scratch</D:displayname></D:prop></D:set></C:mkcalendar>)";
        QCOMPARE(QuenorTest::rawRequest(
                     "MKCALENDAR", scratch, mkcalendar, { { "Content-Type", "application/xml" } })
                     .status,
            201);

        const ToolResult set = runTool(QStringList { u"set"_s, display(scratch), u"--name"_s,
                                           u"Scratch pad"_s, u"--color"_s, u"#FF8800"_s }
                + alice(),
            password());
        QCOMPARE(set.exitCode, 0);
        const ToolResult json = runTool(
            QStringList { u"discover"_s, base(), u"--json"_s, u"--protocol"_s, u"caldav"_s } + alice(),
            password());
        QCOMPARE(json.exitCode, 0);
        bool found = false;
        // Discovery is used to read the values back: it shows what the server has stored, where
        // the exit code of set alone would show only that it did not object.
        for (const QJsonValue &c :
            QJsonDocument::fromJson(json.out).object().value(u"collections"_s).toArray()) {
            const QJsonObject o = c.toObject();
            if (o.value(u"url"_s).toString() == display(scratch)) {
                found = true;
                QCOMPARE(o.value(u"displayName"_s).toString(), u"Scratch pad"_s);
                QCOMPARE(o.value(u"color"_s).toString(), u"#FF8800"_s);
            }
        }
        QVERIFY2(found, json.out.constData());

        const ToolResult removed
            = runTool(QStringList { u"rmcol"_s, display(scratch) } + alice(), password());
        QCOMPARE(removed.exitCode, 0);
        // Asks the server itself whether the collection is gone, independently of what the tool
        // reported.
        QCOMPARE(QuenorTest::rawRequest("PROPFIND", scratch, QByteArray(), { { "Depth", "0" } }).status, 404);
        const ToolResult again = runTool(QStringList { u"rmcol"_s, display(scratch) } + alice(), password());
        QCOMPARE(again.exitCode, 2);
    }

    // mkcol of a calendar and an address book, a sync that finds them with the name and colour
    // given, a second mkcol that finds them taken, and free-busy over two events where the server
    // has the report (Xandikos; Radicale answers it with a listing).
    void mkcolSyncFreeBusy_data()
    {
        bothServers();
        QTest::newRow("Cyrus") << int(DavServerProcess::Cyrus);
    }

    // One test over the life of two collections, so that creating, finding, refusing and reading
    // work on the same data. The kind decides about the paths and about which properties the
    // server keeps. The Radicale row ends early, after the check that free-busy is reported as not
    // offered.
    void mkcolSyncFreeBusy()
    {
        NEED_SERVER(server);
        const bool radicale = kind == DavServerProcess::Radicale;
        const bool cyrus = kind == DavServerProcess::Cyrus;
        const QStringList login = server->password().isEmpty() ? QStringList() : alice();
        const QString secret = server->password();
        // The place where a user may create collections differs: directly below the user on
        // Radicale, below a home for calendars or address books on the two others.
        const QUrl calendarUrl = server->url(radicale ? u"/alice/mk-work/"_s
                : cyrus                               ? u"/dav/calendars/user/alice/mk-work/"_s
                                                      : u"/alice/calendars/mk-work/"_s);
        const QUrl bookUrl = server->url(radicale ? u"/alice/mk-book/"_s
                : cyrus                           ? u"/dav/addressbooks/user/alice/mk-book/"_s
                                                  : u"/alice/contacts/mk-book/"_s);
        // Runs on every way out of the test, including the return inside a failed check, so that
        // the shared server does not keep the collections for later tests. It refers to variables
        // declared above, which therefore outlive it. The results are ignored, since a collection
        // may not have been created yet.
        const auto cleanup = qScopeGuard([&] {
            runTool(QStringList { u"rmcol"_s, display(calendarUrl) } + login, secret);
            runTool(QStringList { u"rmcol"_s, display(bookUrl) } + login, secret);
        });

        // Xandikos 0.2.8 refuses descriptions and component sets (409), so they go to Radicale only.
        QStringList calendarArgs { u"mkcol"_s, display(calendarUrl), u"--type"_s, u"calendar"_s, u"--name"_s,
            u"Work – Ü"_s, u"--color"_s, u"#3a7bd5"_s, u"--json"_s };
        // The lower-case "vtodo" is deliberate: the component must be accepted in that form, and
        // the server's property is expected to say VTODO further down.
        if (!m_xandikos || server != m_xandikos.get())
            calendarArgs << u"--description"_s << u"The job"_s << u"--components"_s << u"VEVENT,vtodo"_s;
        const ToolResult made = runTool(calendarArgs + login, secret);
        QVERIFY2(made.exitCode == 0, qPrintable(made.all()));
        // The fourth value of interest to a script besides the exit code is this word. It tells a
        // collection newly made from other outcomes of the command.
        QCOMPARE(QJsonDocument::fromJson(made.out).object().value(u"result"_s).toString(), u"created"_s);
        const ToolResult book = runTool(QStringList { u"mkcol"_s, display(bookUrl), u"--type"_s,
                                            u"addressbook"_s, u"--name"_s, u"People"_s }
                + login,
            secret);
        QVERIFY2(book.exitCode == 0, qPrintable(book.all()));
        QVERIFY(book.out.contains("created address book"));

        // Taken: exit 2, and the name stays what it was.
        const ToolResult again
            = runTool(QStringList { u"mkcol"_s, display(calendarUrl), u"--type"_s, u"calendar"_s, u"--name"_s,
                          u"Other"_s, u"--color"_s, u"#FF0000"_s }
                    + login,
                secret);
        QCOMPARE(again.exitCode, 2);
        QVERIFY2(again.err.contains("exists"), again.err.constData());
        const ToolResult bookAgain = runTool(
            QStringList { u"mkcol"_s, display(bookUrl), u"--type"_s, u"addressbook"_s, u"--name"_s, u"X"_s }
                + login,
            secret);
        QCOMPARE(bookAgain.exitCode, 2);
        QVERIFY2(bookAgain.err.contains("exists"), bookAgain.err.constData());

        QTemporaryDir dir;
        const QString mirror = dir.filePath(u"m"_s);
        // Cyrus: its base URL, which names nobody until asked with the password.
        const QString root = radicale ? base()
            : cyrus                   ? display(server->rootUrl(false))
                                      : display(m_xandikos->rootUrl(false)) + u"alice/"_s;
        const ToolResult sync = runTool(QStringList { u"sync"_s, root, mirror } + login, secret);
        QVERIFY2(sync.exitCode == 0, qPrintable(sync.all()));
        // The file holds the name in UTF-8 with a line feed after it. The dash and the umlaut show
        // that the name survives the request, the server, the listing and the file without being
        // changed.
        QCOMPARE(readFile(mirror + u"/mk-work/displayname"_s), "Work – Ü\n");
        // Cyrus 3.6 answers the colour in the DAV: namespace (see the
        // collection interoperability test): it does not come back.
        if (!cyrus)
            QCOMPARE(readFile(mirror + u"/mk-work/color"_s).toUpper(), "#3A7BD5\n");
        QCOMPARE(readFile(mirror + u"/mk-book/displayname"_s), "People\n");
        if (radicale || cyrus) {
            // The two properties by name: Cyrus takes no PROPFIND without a body.
            const QuenorTest::RawResponse props = QuenorTest::rawRequest("PROPFIND", calendarUrl,
                R"(<?xml version="1.0"?><d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
                R"(<d:prop><c:calendar-description/><c:supported-calendar-component-set/></d:prop></d:propfind>)",
                { { "Depth", "0" }, { "Content-Type", "application/xml; charset=utf-8" } });
            QVERIFY(props.body.contains("The job"));
            QVERIFY(props.body.contains("VTODO"));
            // The absence of the third component proves that the set given to mkcol was applied. A
            // calendar made without one could list it as well, and the two checks above would not
            // notice.
            QVERIFY(!props.body.contains("VJOURNAL"));
        }

        // Builds an event with nothing in it but what free-busy needs. The trailing Z makes the
        // times UTC, so the expected periods do not depend on a time zone.
        const auto event = [](const QByteArray &uid, const QByteArray &start, const QByteArray &end) {
            return QByteArray("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:"
                + uid + "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" + start + "\r\nDTEND:" + end
                + "\r\nSUMMARY:busy\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
        };
        QUrl first = calendarUrl;
        first.setPath(calendarUrl.path() + u"a.ics"_s);
        QUrl second = calendarUrl;
        second.setPath(calendarUrl.path() + u"b.ics"_s);
        QCOMPARE(rawPut(first, event("a", "20260105T090000Z", "20260105T100000Z")), 201);
        QCOMPARE(rawPut(second, event("b", "20260105T093000Z", "20260105T110000Z")), 201);
        // The range from 08:00 to 18:00 covers both events completely, so no period is cut off at
        // its ends. Start and end use the two notations again, this time in a call that must
        // succeed.
        const ToolResult busy
            = runTool(QStringList { u"freebusy"_s, display(calendarUrl), u"--start"_s,
                          u"2026-01-05T08:00:00Z"_s, u"--end"_s, u"20260105T180000Z"_s, u"--json"_s }
                    + login,
                secret);
        // Radicale and Xandikos have no scheduling outbox to ask about another
        // calendar user; Cyrus has one, and answers that it cannot reach bob
        // (request status 5.1).
        const ToolResult attendee = runTool(
            QStringList { u"freebusy"_s, display(calendarUrl), u"--start"_s, u"2026-01-05T08:00:00Z"_s,
                u"--end"_s, u"20260105T180000Z"_s, u"--attendee"_s, u"bob@example.org"_s }
                + login,
            secret);
        QCOMPARE(attendee.exitCode, 2);
        QVERIFY2(attendee.err.contains(cyrus ? "5.1" : "the server does not offer free-busy"),
            attendee.err.constData());
        if (radicale) {
            QCOMPARE(busy.exitCode, 2);
            QVERIFY2(busy.err.contains("the server does not offer free-busy"), busy.err.constData());
            // The failure must not carry a list of busy times, not even an empty one, because a
            // script would read that as a day that is free.
            QVERIFY(!busy.out.contains("\"busy\""));
            return;
        }
        QVERIFY2(busy.exitCode == 0, qPrintable(busy.all()));
        const QJsonArray periods = QJsonDocument::fromJson(busy.out).object().value(u"busy"_s).toArray();
        // The events run from 09:00 to 10:00 and from 09:30 to 11:00. They overlap, so one period
        // from 09:00 to 11:00 is expected and not two.
        QCOMPARE(periods.size(), 1);
        QCOMPARE(periods.at(0)[u"start"_s].toString(), u"2026-01-05T09:00:00Z"_s);
        QCOMPARE(periods.at(0)[u"end"_s].toString(), u"2026-01-05T11:00:00Z"_s);
        QCOMPARE(periods.at(0)[u"type"_s].toString(), u"BUSY"_s);
    }

    // A chain of runs over the same mirror folder, each starting from what the one before left
    // there: first copy, nothing to do, changes on the server, a lost file, a damaged state,
    // refused runs and a failed login. The item counts expected late in the test depend on the
    // changes made early on.
    void syncTwice()
    {
        NEED_RADICALE();
        QTemporaryDir dir;
        const QString mirror = dir.filePath(u"mirror"_s);
        QVERIFY(rawPut(m_radicale->url(u"/alice/calendar/sync-1.ics"_s), icsEvent("sync-1", "Keep me")) / 100
            == 2);
        QVERIFY(
            rawPut(m_radicale->url(u"/alice/calendar/sync-2.ics"_s), icsEvent("sync-2", "Change me")) / 100
            == 2);
        QVERIFY(
            rawPut(m_radicale->url(u"/alice/calendar/sync-3.ics"_s), icsEvent("sync-3", "Delete me")) / 100
            == 2);
        QVERIFY(
            rawPut(m_radicale->url(u"/alice/contacts/sync-c.vcf"_s), contact("sync-c", "Ada"), "text/vcard")
                / 100
            == 2);

        const QStringList args = QStringList { u"sync"_s, base(), mirror } + alice();
        const ToolResult first = runTool(args, password());
        QCOMPARE(first.exitCode, 0);
        QVERIFY2(first.out.contains("changed"), first.all().toUtf8().constData());
        QVERIFY2(first.err.isEmpty(), first.err.constData()); // progress only on a terminal
        QVERIFY(readFile(mirror + u"/calendar/sync-1.ics"_s).contains("Keep me"));
        QVERIFY(readFile(mirror + u"/calendar/sync-2.ics"_s).contains("Change me"));
        QVERIFY(QFile::exists(mirror + u"/calendar/sync-3.ics"_s));
        QVERIFY(readFile(mirror + u"/contacts/sync-c.vcf"_s).contains("FN:Ada"));
        // The folder's own metadata file ties it to the collection's address, which must be
        // written without a login in it.
        const QJsonObject metadata
            = QJsonDocument::fromJson(readFile(mirror + u"/calendar/.collection.json"_s)).object();
        QCOMPARE(metadata.value(u"url"_s).toString(), calendar());
        noPasswordIn(first, password());
        // The state file stays on disk after the run, so the password must not be in it.
        QVERIFY(!readFile(mirror + u"/.quenor-sync"_s).contains(password().toUtf8()));

        // Unchanged server: nothing fetched.
        const ToolResult idle = runTool(args, password());
        QCOMPARE(idle.exitCode, 0);
        QVERIFY2(idle.out.contains(": 0 new, 0 changed, 0 deleted"), idle.out.constData());

        // A change, an addition and a deletion on the server.
        QVERIFY(rawPut(m_radicale->url(u"/alice/calendar/sync-2.ics"_s), icsEvent("sync-2", "Changed")) / 100
            == 2);
        QVERIFY(rawPut(m_radicale->url(u"/alice/calendar/sync-4.ics"_s), icsEvent("sync-4", "New one")) / 100
            == 2);
        QCOMPARE(
            QuenorTest::rawRequest("DELETE", m_radicale->url(u"/alice/calendar/sync-3.ics"_s)).status, 200);

        const ToolResult second = runTool(args + QStringList { u"--json"_s }, password());
        QCOMPARE(second.exitCode, 0);
        const QJsonObject summary = QJsonDocument::fromJson(second.out).object();
        // One item was added (sync-4), one overwritten (sync-2) and one deleted (sync-3), while
        // sync-1 was left alone. This gives 1, 1 and 1. The totals also cover the address book,
        // which did not change.
        QCOMPARE(summary.value(u"new"_s).toInt(), 1);
        QCOMPARE(summary.value(u"changed"_s).toInt(), 1);
        QCOMPARE(summary.value(u"deleted"_s).toInt(), 1);
        QVERIFY(readFile(mirror + u"/calendar/sync-2.ics"_s).contains("SUMMARY:Changed"));
        QVERIFY(readFile(mirror + u"/calendar/sync-4.ics"_s).contains("New one"));
        QVERIFY(!QFile::exists(mirror + u"/calendar/sync-3.ics"_s));
        QVERIFY(readFile(mirror + u"/calendar/sync-1.ics"_s).contains("Keep me"));

        // A file lost locally comes back in a one-way run (a two-way one
        // would delete it on the server).
        QVERIFY(QFile::remove(mirror + u"/calendar/sync-1.ics"_s));
        const ToolResult repair = runTool(args + QStringList { u"--read-only"_s }, password());
        QCOMPARE(repair.exitCode, 0);
        QVERIFY(readFile(mirror + u"/calendar/sync-1.ics"_s).contains("Keep me"));

        // A damaged state file stops the run: taken for empty, it would leave
        // every file untracked. --rebuild-state adopts the files again.
        {
            // The inner block closes the file before the next run, so the tool finds the new
            // content complete on disk.
            QFile state(mirror + u"/.quenor-sync"_s);
            QVERIFY(state.open(QIODevice::WriteOnly | QIODevice::Truncate));
            state.write("garbage");
        }
        const ToolResult refused = runTool(args, password());
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(refused.err.contains("damaged") && refused.err.contains("--rebuild-state"),
            refused.err.constData());
        // The refused run must not repair or replace the state on its own. The damaged file has to
        // be just as it was until the user asks for a rebuild.
        QCOMPARE(readFile(mirror + u"/.quenor-sync"_s), "garbage");
        const ToolResult afresh = runTool(args + QStringList { u"--rebuild-state"_s }, password());
        QCOMPARE(afresh.exitCode, 0);
        QVERIFY(readFile(mirror + u"/calendar/sync-2.ics"_s).contains("SUMMARY:Changed"));
        // sync-1, sync-2 and sync-4 are left, as sync-3 was deleted. A rebuild that did not
        // recognise the files would store the items a second time under other names and make the
        // number larger.
        QCOMPARE(QDir(mirror + u"/calendar"_s).entryList({ u"*.ics"_s }, QDir::Files).size(),
            3); // no copies beside them
        const ToolResult settled = runTool(args, password());
        QVERIFY2(settled.out.contains(": 0 new, 0 changed, 0 deleted"), settled.out.constData());

        // The folder mirrors this server: another URL, or a second sync at
        // the same time, is refused without touching it.
        const ToolResult elsewhere
            = runTool(QStringList { u"sync"_s, calendar(), mirror } + alice(), password());
        QCOMPARE(elsewhere.exitCode, 2);
        QVERIFY2(elsewhere.err.contains("another folder"), elsewhere.err.constData());
        QVERIFY(QFile::exists(mirror + u"/contacts/sync-c.vcf"_s));
        {
            // The test plays the part of a running sync by holding the lock itself. The file is
            // there from the earlier runs, as open() is not told to create it. An flock() belongs
            // to the open file, so the tool in its own process meets it like that of another sync.
            const int held = ::open(QFile::encodeName(mirror + u"/.quenor-sync.lock"_s).constData(), O_RDWR);
            QVERIFY(held >= 0);
            // With LOCK_NB the test fails at once if an earlier run still held the lock, instead
            // of waiting for it without end. Closing the descriptor gives the lock up again.
            QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
            const ToolResult concurrent = runTool(args, password());
            ::close(held);
            QCOMPARE(concurrent.exitCode, 2);
            QVERIFY2(
                concurrent.err.contains("another quenor sync is already using"), concurrent.err.constData());
        }

        // A failing sync leaves the mirror alone.
        const ToolResult denied = runTool(args, u"wrong-password"_s);
        QCOMPARE(denied.exitCode, 2);
        QVERIFY(QFile::exists(mirror + u"/calendar/sync-1.ics"_s));
        QVERIFY(QFile::exists(mirror + u"/contacts/sync-c.vcf"_s));

        // Removes what is left of the items. sync-3 is not in the list, as the test has deleted it
        // already.
        for (const char *path : { "/alice/calendar/sync-1.ics", "/alice/calendar/sync-2.ics",
                 "/alice/calendar/sync-4.ics", "/alice/contacts/sync-c.vcf" })
            QuenorTest::rawRequest("DELETE", m_radicale->url(QString::fromLatin1(path)));
    }

    void xandikos()
    {
        if (!m_xandikos) {
            if (inCi())
                QFAIL("Xandikos is needed in CI");
            QSKIP("Xandikos is not installed");
        }
        const QUrl root = m_xandikos->rootUrl(false);
        // The item's path is made from the path of the collection, so the test does not assume how
        // the server lays out its calendars.
        const QUrl calendarUrl = m_xandikos->calendarUrl();
        QVERIFY(
            rawPut(m_xandikos->url(calendarUrl.path() + u"x-1.ics"_s), icsEvent("x-1", "On Xandikos")) / 100
            == 2);

        const ToolResult discovered = runTool({ u"discover"_s, display(root) + u"alice/"_s });
        QCOMPARE(discovered.exitCode, 0);
        QVERIFY2(discovered.out.contains(calendarUrl.path().toUtf8()), discovered.all().toUtf8().constData());

        QTemporaryDir dir;
        const ToolResult synced = runTool({ u"sync"_s, display(root) + u"alice/"_s, dir.filePath(u"m"_s) });
        QCOMPARE(synced.exitCode, 0);
        bool found = false;
        // The test does not assume the name of the collection's folder or of the file. It searches
        // the whole mirror for the summary, which appears in no other item.
        QDirIterator it(dir.filePath(u"m"_s), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            if (readFile(it.next()).contains("On Xandikos"))
                found = true;
        }
        QVERIFY2(found, synced.all().toUtf8().constData());
        const ToolResult again = runTool({ u"sync"_s, display(root) + u"alice/"_s, dir.filePath(u"m"_s) });
        QCOMPARE(again.exitCode, 0);
        QVERIFY(again.out.contains(": 0 new, 0 changed, 0 deleted"));
    }

    // The mirror as vdir readers (khal, khard, vdirsyncer) want it: the
    // collection's name and colour in "displayname" and "color", kept
    // current; a calendar and an address book with the same last segment
    // (Cyrus: "Default") in folders a reader can tell apart.
    void vdirMetadata()
    {
        // Written out by hand because this test has no rows: NEED_SERVER would look for a kind
        // column that does not exist here.
        if (!m_xandikos) {
            if (inCi())
                QFAIL("Xandikos is needed in CI");
            QSKIP("Xandikos is not installed");
        }
        const QList<QPair<QByteArray, QByteArray>> xml
            = { { "Content-Type", "application/xml; charset=utf-8" } };
        // Both addresses end in "Default", and the mirror takes its folder names from the last
        // segment. The calendar is expected to keep the plain name and the address book to become
        // "Default-contacts", with the parent's name added.
        const QUrl calendar = m_xandikos->url(u"/alice/calendars/Default/"_s);
        const QUrl book = m_xandikos->url(u"/alice/contacts/Default/"_s);
        QCOMPARE(QuenorTest::rawRequest("MKCALENDAR", calendar).status, 201);
        // A MKCOL without a body makes a plain collection. The resource type in the body is what
        // turns it into an address book, so the status alone would not show a mistake in it.
        QCOMPARE(
            QuenorTest::rawRequest("MKCOL", book,
                R"(<?xml version="1.0"?><d:mkcol xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav">)"
                R"(<d:set><d:prop><d:resourcetype><d:collection/><c:addressbook/></d:resourcetype>)"
                R"(</d:prop></d:set></d:mkcol>)",
                xml)
                .status,
            201);
        QCOMPARE(runTool({ u"set"_s, display(calendar), u"--name"_s, u"Work"_s, u"--color"_s, u"#3A7BD5"_s })
                     .exitCode,
            0);
        QCOMPARE(runTool({ u"set"_s, display(book), u"--name"_s, u"People"_s }).exitCode, 0);

        QTemporaryDir dir;
        const QString mirror = dir.filePath(u"m"_s);
        const QStringList args { u"sync"_s, display(m_xandikos->rootUrl(false)) + u"alice/"_s, mirror };
        const ToolResult first = runTool(args);
        QVERIFY2(first.exitCode == 0, qPrintable(first.all()));
        QCOMPARE(readFile(mirror + u"/Default/displayname"_s), "Work\n");
        QCOMPARE(readFile(mirror + u"/Default/color"_s).toUpper(), "#3A7BD5\n");
        QCOMPARE(readFile(mirror + u"/Default-contacts/displayname"_s), "People\n");
        // The address book was given no colour. The file must then be missing, because a reader
        // would take an empty one for a value.
        QVERIFY(!QFile::exists(mirror + u"/Default-contacts/color"_s));

        QCOMPARE(runTool({ u"set"_s, display(calendar), u"--name"_s, u"Work and more"_s }).exitCode, 0);
        const ToolResult renamed = runTool(args);
        QVERIFY2(renamed.exitCode == 0, qPrintable(renamed.all()));
        // Only the file follows the new name. Renaming the folder itself would break the
        // configuration of the readers that point to it.
        QCOMPARE(readFile(mirror + u"/Default/displayname"_s), "Work and more\n");
        QVERIFY(!QFile::exists(mirror + u"/Work and more"_s)); // the folder stays where it was

        // A name the user gave the folder is theirs.
        QVERIFY(QFile::remove(mirror + u"/Default-contacts/displayname"_s));
        {
            // The file is removed and written anew with a text the tool did not write. Before, the
            // tool's own file was updated when the name changed, and now this one must survive a
            // change. The block closes it before the next sync.
            QFile own(mirror + u"/Default-contacts/displayname"_s);
            QVERIFY(own.open(QIODevice::WriteOnly));
            own.write("My people\n");
        }
        QCOMPARE(runTool({ u"set"_s, display(book), u"--name"_s, u"Everyone"_s }).exitCode, 0);
        QCOMPARE(runTool(args).exitCode, 0);
        QCOMPARE(readFile(mirror + u"/Default-contacts/displayname"_s), "My people\n");

        QCOMPARE(runTool({ u"rmcol"_s, display(calendar) }).exitCode, 0);
        QCOMPARE(runTool({ u"rmcol"_s, display(book) }).exitCode, 0);
    }

    // A server may send any href, for collections and items. Nothing it sends
    // can write outside DIR, and what is not below the collection is no item
    // of it.
    void hostileHrefs()
    {
        QuenorTest::ScriptedServer server;
        QVERIFY(server.listen());
        const QByteArray port = QByteArray::number(server.port());
        // %2F is an encoded slash, so for the server this is one path segment, but decoded it
        // reads "../../cal". Used as a folder name without care it would climb out of the mirror.
        // The folder is expected to be called "_.._cal".
        const QByteArray collection = "/..%2F..%2Fcal/";
        // Four ways to leave the collection: plain dot segments, dot segments with encoded
        // slashes, an encoded ".." alone and dot segments with backslashes. They are in a list of
        // their own because their number is the number of messages expected.
        const QList<QByteArray> outside = {
            collection + "../../x.ics",
            collection + "..%2F..%2Fy.ics",
            collection + "%2E%2E",
            collection + "a%5C..%5C..%5Cw.ics",
        };
        // Six awkward names that do stay inside: a leading dot, an encoded absolute path, a name
        // longer than file systems take, control characters, and a pair that becomes the same when
        // the slash is replaced by an underscore. With the four from above the server offers ten
        // items.
        const QList<QByteArray> hrefs = QList<QByteArray> {
            collection + ".hidden.ics",
            collection + "%2Fetc%2Fpasswd",
            collection + QByteArray(300, 'L') + ".ics",
            collection + "ctl%0A%0D%09.ics",
            collection + "a%2Fb.ics",
            collection + "a_b.ics",
        } + outside;
        // Prepares the answers for one run. With true it also has the answer that carries the data
        // of the items. With false only listings are ready, so a run that tried to fetch again
        // would get no item.
        const auto script = [&](bool withMultiget) {
            using QuenorTest::RecordedRequest;
            serveDiscovery(server, R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:response><d:href>/..%2F..%2Fcal/</d:href>
<d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype><d:displayname>Hostile</d:displayname>
</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)");
            QByteArray listing = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">)";
            QByteArray multiget
                = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)";
            int n = 0;
            for (const QByteArray &href : hrefs) {
                ++n;
                // The same etag goes into the listing and into the answer with data. If they
                // differed, the second run would see changed items and fetch them again.
                const QByteArray etag = "\"e" + QByteArray::number(n) + "\"";
                listing += "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>" + etag
                    + "</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
                multiget += "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>" + etag
                    + "</d:getetag><c:calendar-data>" + icsEvent("h" + QByteArray::number(n), "hostile")
                    + "</c:calendar-data></d:prop><d:status>HTTP/1.1 200 "
                      "OK</d:status></d:propstat></d:response>";
            }
            listing += "</d:multistatus>";
            multiget += "</d:multistatus>";
            // A first sync asks for everything with one query.
            if (withMultiget)
                server.enqueueFor(
                    [](const RecordedRequest &r) {
                        return r.method == "REPORT" && r.body.contains("calendar-query")
                            && r.body.contains("calendar-data");
                    },
                    xmlAnswer(multiget));
            server.enqueueFor(
                [](const RecordedRequest &r) {
                    return r.method == "REPORT" && r.body.contains("VEVENT");
                },
                xmlAnswer(listing));
            // Each run sends two further queries that do not name VEVENT. They are answered with
            // nothing found. Together with the one for events they are the three REPORTs counted
            // at the end.
            for (int i = 0; i < 2; ++i)
                server.enqueueFor(
                    [](const RecordedRequest &r) {
                        return r.method == "REPORT" && r.body.contains("calendar-query")
                            && !r.body.contains("VEVENT");
                    },
                    xmlAnswer(emptyMultistatus));
        };
        script(true);

        QTemporaryDir parent;
        const QString mirror = parent.filePath(u"mirror"_s);
        const QStringList args { u"sync"_s, u"http://127.0.0.1:"_s + QString::fromLatin1(port) + u"/"_s,
            mirror, u"--protocol"_s, u"caldav"_s };
        const ToolResult result = runTool(args);
        // The run as a whole counts as failed because some items were refused, though the others
        // are stored. The message for a failed check is the tool's full output.
        QVERIFY2(result.exitCode == 2, result.all().toUtf8().constData());
        // Each one outside is named.
        QCOMPARE(result.err.count("not an item of this collection"), outside.size());

        // Nothing beside the mirror, and every file in it is inside it.
        QCOMPARE(QDir(parent.path())
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList { u"mirror"_s });
        // The canonical path has its symbolic links resolved, so it compares with the canonical
        // path of each file even when the temporary folder lies behind a link. The slash at the
        // end keeps a neighbour whose name merely begins with "mirror" from passing as inside.
        const QString root = QDir(mirror).canonicalPath() + u'/';
        QStringList itemFiles;
        QDirIterator it(mirror, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo info(it.next());
            QVERIFY2(info.canonicalFilePath().startsWith(root), qPrintable(info.filePath()));
            QVERIFY(!info.isSymLink());
            // Common file systems limit a name to 255 bytes, not characters, so the length is
            // taken in UTF-8. The item with 300 letters in its name has to be shortened to fit.
            QVERIFY(info.fileName().toUtf8().size() <= 255);
            // displayname and color are the folder's vdir metadata; the
            // state's folder holds one file per collection
            if (info.isFile() && !info.fileName().startsWith(u'.') && info.fileName() != "displayname"_L1
                && info.fileName() != "color"_L1 && info.dir().dirName() != ".quenor-sync.d"_L1) {
                itemFiles.append(info.fileName());
                QCOMPARE(info.dir().dirName(), u"_.._cal"_s);
            }
        }
        // one file per href inside: none lost to a clash ("a%2Fb" against "a_b")
        QCOMPARE(itemFiles.size(), hrefs.size() - outside.size());

        // Second run (the server gives neither sync token nor CTag): one
        // listing (three REPORTs for CalDAV), no fetch.
        server.reset();
        // The server keeps its port through the reset, so the same arguments reach it again and
        // only the prepared answers and the recorded requests are new.
        script(false);
        const ToolResult second = runTool(args);
        // Still 2: the four outside items are in the listing again and are refused again, while
        // the six stored ones need nothing.
        QCOMPARE(second.exitCode, 2);
        QVERIFY2(second.out.contains(": 0 new, 0 changed, 0 deleted"), second.all().toUtf8().constData());
        int queries = 0;
        for (const auto &request : server.requests()) {
            QVERIFY(!request.body.contains("calendar-multiget"));
            QVERIFY(request.method != "GET");
            if (request.method == "REPORT")
                ++queries;
        }
        QCOMPARE(queries, 3);
    }

    // The limits reach the transfer layer; a busy server is waited for, with
    // a line on stderr.
    void limitsAndBusyServer()
    {
        QuenorTest::ScriptedServer server;
        QVERIFY(server.listen());
        const QString item = u"http://127.0.0.1:%1/cal/a.ics"_s.arg(server.port());
        // The summary alone has 200 bytes, so the body exceeds the limit of 100 by a wide margin,
        // whatever the rest of the event adds.
        server.enqueue(200, icsEvent("big", QByteArray(200, 'x')), { { "Content-Type", "text/calendar" } });
        const ToolResult big = runTool({ u"get"_s, item, u"--max-size"_s, u"100"_s });
        QCOMPARE(big.exitCode, 2);
        QVERIFY2(big.err.contains("too large") && big.err.contains("100 bytes"), big.err.constData());

        QuenorTest::CannedResponse busy;
        busy.status = 503;
        // A wait of 0 seconds keeps the test fast and still goes through the path for a busy
        // server. The number appears in the message, which shows that the header was read.
        busy.headers = { { "Retry-After", "0" } };
        server.enqueue(busy);
        server.enqueue(
            200, icsEvent("ok", "fine"), { { "Content-Type", "text/calendar" }, { "ETag", "\"1\"" } });
        const ToolResult waited = runTool({ u"get"_s, item });
        QCOMPARE(waited.exitCode, 0);
        QVERIFY(waited.out.contains("UID:ok"));
        QVERIFY2(waited.err.contains("/cal/a.ics is busy, trying again in 0 s"), waited.err.constData());

        // An etag with a line break would add a header of its own: nothing is sent.
        const int before = server.requestCount();
        const ToolResult injected
            = runTool({ u"delete"_s, item, u"--if-match"_s, u"\"1\"\r\nX-Injected: 1"_s });
        QCOMPARE(injected.exitCode, 2);
        QVERIFY2(
            injected.err.contains("If-Match") && injected.err.contains("not sent"), injected.err.constData());
        QCOMPARE(server.requestCount(), before);

        QuenorTest::CannedResponse silent;
        silent.action = QuenorTest::CannedResponse::NeverAnswer;
        server.enqueue(silent);
        // --max-time limits the command as a whole, whereas timeout() tests the --timeout option.
        // The message is checked for the words of this limit, so the two cannot be confused.
        const ToolResult late = runTool({ u"get"_s, item, u"--max-time"_s, u"1"_s });
        QCOMPARE(late.exitCode, 2);
        QVERIFY2(late.err.contains("time limit"), late.err.constData());
    }

    // An href naming another server would carry our credentials there: such
    // items are not fetched, the rest of the collection is.
    void foreignHref()
    {
        QuenorTest::ScriptedServer server;
        // The second server has no answers prepared. It is there to count requests, and the count
        // must stay at zero.
        QuenorTest::ScriptedServer elsewhere;
        QVERIFY(server.listen());
        QVERIFY(elsewhere.listen());
        using QuenorTest::RecordedRequest;
        serveDiscovery(server, R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:response><d:href>/cal/</d:href>
<d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype></d:prop>
<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)");
        // The file name occurs nowhere else, so a search for it in the recorded requests shows
        // whether the tool passed the foreign address on.
        const QByteArray foreign = "http://127.0.0.1:" + QByteArray::number(elsewhere.port()) + "/stolen.ics";
        // The server refuses the query with data: the etag listing and a
        // multiget follow, and neither follows the foreign href.
        server.enqueueFor(
            [](const RecordedRequest &r) {
                return r.method == "REPORT" && r.body.contains("calendar-query")
                    && r.body.contains("calendar-data");
            },
            statusOnly(403));
        server.enqueueFor(
            [](const RecordedRequest &r) {
                return r.method == "REPORT" && r.body.contains("VEVENT");
            },
            xmlAnswer(
                R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">)"
                "<d:response><d:href>/cal/ok.ics</d:href><d:propstat><d:prop><d:getetag>\"1\"</d:getetag>"
                "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
                "<d:response><d:href>"
                + foreign
                + "</d:href><d:propstat><d:prop><d:getetag>\"2\"</d:getetag></d:prop>"
                  "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>"));
        // The two queries that do not name VEVENT, each with its own empty answer.
        for (int i = 0; i < 2; ++i) {
            server.enqueueFor(
                [](const RecordedRequest &r) {
                    return r.method == "REPORT" && r.body.contains("calendar-query")
                        && !r.body.contains("VEVENT");
                },
                xmlAnswer(emptyMultistatus));
        }
        // The answer holds the good item only. The query with data was refused, so this request is
        // the way its content reaches the mirror.
        server.enqueueFor(
            [](const RecordedRequest &r) {
                return r.method == "REPORT" && r.body.contains("calendar-multiget");
            },
            xmlAnswer(
                R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
                "<d:response><d:href>/cal/ok.ics</d:href><d:propstat><d:prop><d:getetag>\"1\"</d:getetag>"
                "<c:calendar-data>"
                + icsEvent("ok", "fine")
                + "</c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
                  "</d:multistatus>"));

        QTemporaryDir dir;
        const QString secret = u"secret-for-this-server"_s;
        const ToolResult result
            = runTool({ u"sync"_s, u"http://127.0.0.1:%1/"_s.arg(server.port()), dir.filePath(u"m"_s),
                          u"--protocol"_s, u"caldav"_s, u"--user"_s, u"alice"_s },
                secret);
        // The run reports a failure because one item was left out, although ok.ics is stored.
        // Without it a user would not learn that the mirror is incomplete.
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains("another server"), result.err.constData());
        QCOMPARE(elsewhere.requestCount(), 0);
        QVERIFY(readFile(dir.filePath(u"m/cal/ok.ics"_s)).contains("UID:ok"));
        for (const auto &request : server.requests())
            QVERIFY(!request.body.contains("stolen"));
        noPasswordIn(result, secret);
    }

    // GroupDAV has no multiget: items come one GET each, and a second run
    // sends only the listing.
    void syncGroupDav()
    {
        QuenorTest::ScriptedServer server;
        QVERIFY(server.listen());
        using QuenorTest::ScriptedServer;
        // With false no GET is prepared: the second run must manage with the two listings alone.
        const auto script = [&server](bool withItems) {
            server.enqueueFor(ScriptedServer::matching("PROPFIND", "/"),
                xmlAnswer(R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:" xmlns:g="GROUPDAV"><d:response><d:href>/gd/</d:href>
<d:propstat><d:prop><d:displayname>Folks</d:displayname><d:resourcetype><d:collection/><g:vcard-collection/>
</d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)"_ba
                              .replace("GROUPDAV", groupDavNs)));
            // The first response is the collection itself and must not be taken for an item. The
            // two others have an empty resource type and an etag, which makes them items. The word
            // GROUPDAV is a placeholder that is replaced by the real namespace, for the reason
            // given at groupDavNs.
            server.enqueueFor(ScriptedServer::matching("PROPFIND", "/gd/"),
                xmlAnswer(R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:" xmlns:g="GROUPDAV">
<d:response><d:href>/gd/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><g:vcard-collection/>
</d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
<d:response><d:href>/gd/ada</d:href><d:propstat><d:prop><d:getetag>"a1"</d:getetag><d:resourcetype/></d:prop>
<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
<d:response><d:href>/gd/alan</d:href><d:propstat><d:prop><d:getetag>"b1"</d:getetag><d:resourcetype/></d:prop>
<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)"_ba.replace(
                    "GROUPDAV", groupDavNs)));
            if (!withItems)
                return;
            for (const auto &[path, name] :
                { std::pair { "/gd/ada", "Ada" }, std::pair { "/gd/alan", "Alan" } }) {
                QuenorTest::CannedResponse answer;
                answer.status = 200;
                // The etags repeat those of the listing, "a1" for Ada and "b1" for Alan. The
                // second run compares the listing with what was stored from the first one, so they
                // have to agree.
                answer.headers = { { "Content-Type", "text/x-vcard" },
                    { "ETag", name == QByteArray("Ada") ? "\"a1\"" : "\"b1\"" } };
                answer.body = contact(name, name);
                server.enqueueFor(ScriptedServer::matching("GET", path), answer);
            }
        };
        script(true);
        QTemporaryDir dir;
        const QStringList args { u"sync"_s, u"http://127.0.0.1:%1/"_s.arg(server.port()),
            dir.filePath(u"m"_s), u"--protocol"_s, u"groupdav"_s };
        const ToolResult first = runTool(args);
        QVERIFY2(first.exitCode == 0, first.all().toUtf8().constData());
        // The server's name for the item is "ada" without an extension. The mirror adds ".vcf", so
        // that a reader recognises the file as a contact.
        QVERIFY(readFile(dir.filePath(u"m/gd/ada.vcf"_s)).contains("FN:Ada"));
        QVERIFY(readFile(dir.filePath(u"m/gd/alan.vcf"_s)).contains("FN:Alan"));
        int gets = 0;
        for (const auto &request : server.requests()) {
            QVERIFY(request.method != "REPORT");
            gets += request.method == "GET";
        }
        QCOMPARE(gets, 2);

        server.reset();
        script(false);
        const ToolResult second = runTool(args);
        QVERIFY2(second.exitCode == 0, second.all().toUtf8().constData());
        QVERIFY(second.out.contains(": 0 new, 0 changed, 0 deleted"));
        // One PROPFIND finds the collection and one lists its items. A higher count would mean
        // that unchanged items were asked for again.
        QCOMPARE(server.requestCount(), 2);
    }

    // A sync killed halfway keeps what it finished: the next run fetches
    // only the rest.
    void interruptedSync()
    {
        QuenorTest::ScriptedServer server;
        QVERIFY(server.listen());
        using QuenorTest::RecordedRequest;
        // Lists i0 to i2 with the etags "0" to "2", the same as multigetOf() gives, so that a
        // resumed run recognises what is stored. The return type is spelled out because where + is
        // set up to build strings lazily, the deduced type would refer to the local body after its
        // end.
        const auto listingOf = [](const QByteArray &collection) -> QByteArray {
            QByteArray body = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">)";
            for (int n = 0; n < 3; ++n) {
                body += "<d:response><d:href>/" + collection + "/i" + QByteArray::number(n)
                    + ".ics</d:href><d:propstat><d:prop><d:getetag>\"" + QByteArray::number(n)
                    + "\"</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
            }
            return body + "</d:multistatus>";
        };
        const auto multigetOf = [](const QByteArray &collection) -> QByteArray {
            QByteArray body
                = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)";
            for (int n = 0; n < 3; ++n) {
                body += "<d:response><d:href>/" + collection + "/i" + QByteArray::number(n)
                    + ".ics</d:href><d:propstat><d:prop><d:getetag>\"" + QByteArray::number(n)
                    + "\"</d:getetag><c:calendar-data>"
                    + icsEvent(collection + QByteArray::number(n), collection)
                    + "</c:calendar-data></d:prop><d:status>HTTP/1.1 200 "
                      "OK</d:status></d:propstat></d:response>";
            }
            return body + "</d:multistatus>";
        };
        // Prepares both collections for a run. With true, the query for b's data is accepted but
        // gets no answer, so the tool is held there at a known point until the test kills it.
        const auto script = [&](bool hangOnB) {
            serveDiscovery(server, R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">
<d:response><d:href>/a/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype>
</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
<d:response><d:href>/b/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype>
</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)");
            for (const QByteArray collection : { "a", "b" }) {
                const QByteArray path = "/" + collection + "/";
                QuenorTest::CannedResponse query = xmlAnswer(multigetOf(collection));
                if (hangOnB && collection == "b")
                    query.action = QuenorTest::CannedResponse::NeverAnswer;
                // The conditions include the path. The tool works on both collections at the same
                // time, so the order in which their requests arrive is not fixed, and an answer
                // for one must not go to the other.
                server.enqueueFor(
                    [path](const RecordedRequest &r) {
                        return r.method == "REPORT" && r.path() == path && r.body.contains("calendar-query")
                            && r.body.contains("calendar-data");
                    },
                    query);
                server.enqueueFor(
                    [path](const RecordedRequest &r) {
                        return r.method == "REPORT" && r.path() == path && r.body.contains("VEVENT");
                    },
                    xmlAnswer(listingOf(collection)));
                for (int i = 0; i < 2; ++i) {
                    server.enqueueFor(
                        [path](const RecordedRequest &r) {
                            return r.method == "REPORT" && r.path() == path
                                && r.body.contains("calendar-query") && !r.body.contains("VEVENT");
                        },
                        xmlAnswer(emptyMultistatus));
                }
                server.enqueueFor(
                    [path](const RecordedRequest &r) {
                        return r.method == "REPORT" && r.path() == path
                            && r.body.contains("calendar-multiget");
                    },
                    xmlAnswer(multigetOf(collection)));
            }
        };

        QTemporaryDir dir;
        const QString mirror = dir.filePath(u"m"_s);
        const QStringList args { u"sync"_s, u"http://127.0.0.1:%1/"_s.arg(server.port()), mirror,
            u"--protocol"_s, u"caldav"_s };
        script(true);
        QProcess process;
        process.setChildProcessModifier([] {
            ::setsid();
        });
        process.start(QStringLiteral(QUENOR_TOOL_PATH), args);
        // Looks for b's data request among those recorded. It is half of the condition for the
        // kill: it proves that the run is in the middle of b, while the state file proves that a
        // is finished.
        const auto queryOfBArrived = [&server] {
            for (const auto &request : server.requests()) {
                if (request.path() == "/b/" && request.body.contains("calendar-data"))
                    return true;
            }
            return false;
        };
        // The collections run side by side: a is done once the state that
        // records it is there.
        QTRY_VERIFY_WITH_TIMEOUT(queryOfBArrived() && QFile::exists(mirror + u"/.quenor-sync"_s), 30000);
        // A kill cannot be caught, so the tool gets no chance to tidy up or save. What the next
        // run can use is only what was on disk already.
        process.kill();
        QVERIFY(process.waitForFinished(10000));
        QVERIFY(readFile(mirror + u"/a/i2.ics"_s).contains("SUMMARY:a"));
        // b's folder is still a hidden one of the run's, not a half-filled b.
        QVERIFY(!QFile::exists(mirror + u"/b"_s));
        const QStringList staging { u".quenor-tmp-*"_s };
        // Exactly one staging folder is left, the one of b. The folder of a has been moved to its
        // final name.
        QCOMPARE(QDir(mirror).entryList(staging, QDir::Dirs | QDir::Hidden).size(), 1);

        server.reset();
        script(false);
        const ToolResult resumed = runTool(args);
        QVERIFY2(resumed.exitCode == 0, resumed.all().toUtf8().constData());
        // The three are the items of b. Those of a are recognised by the saved state and count
        // neither as new nor as changed.
        QVERIFY2(resumed.out.contains(": 3 new, 0 changed, 0 deleted"), resumed.out.constData());
        for (const auto &request : server.requests())
            QVERIFY(!(request.path() == "/a/" && request.body.contains("calendar-multiget")));
        for (const QString &name : { u"a/i0.ics"_s, u"a/i1.ics"_s, u"b/i0.ics"_s, u"b/i2.ics"_s })
            QVERIFY2(QFile::exists(mirror + u'/' + name), qPrintable(name));
        // The resumed run must also clear away the folder that the killed one left, and not only
        // its own.
        QCOMPARE(QDir(mirror).entryList(staging, QDir::Dirs | QDir::Hidden), QStringList());
        // no temporary files left behind
        QDirIterator it(mirror, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo file(it.next());
            const QString name = file.fileName();
            // Lists the names that may stay in a finished mirror: items, the metadata of a
            // collection, the state, the lock and the record of the last run. In the state's
            // folder the names are free, but one with a leading dot counts as a temporary file
            // left behind.
            QVERIFY2(name.endsWith(u".ics"_s) || name == u".collection.json"_s || name == u".quenor-sync"_s
                    || (file.dir().dirName() == u".quenor-sync.d"_s && !name.startsWith(u'.'))
                    || name == u".quenor-sync.lock"_s || name == u".quenor-sync.last-run"_s,
                qPrintable(name));
        }
    }

    // Without the query, a big collection is fetched with several multiget
    // REPORTs, not one huge one.
    void syncInBatches()
    {
        QuenorTest::ScriptedServer server;
        QVERIFY(server.listen());
        using QuenorTest::RecordedRequest;
        serveDiscovery(server, R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:response><d:href>/big/</d:href>
<d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype></d:prop>
<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)");
        // With no more than 200 items asked for in one request, 450 need at least three, for
        // instance 200, 200 and 50. A change of either number changes the count of answers
        // prepared and expected below.
        const int count = 450;
        QByteArray listing = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">)";
        QByteArray multiget
            = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)";
        for (int n = 0; n < count; ++n) {
            const QByteArray href = "/big/e" + QByteArray::number(n) + ".ics";
            const QByteArray props = "<d:getetag>\"" + QByteArray::number(n) + "\"</d:getetag>";
            listing += "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props
                + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
            multiget += "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props
                + "<c:calendar-data>" + icsEvent("big-" + QByteArray::number(n), "big")
                + "</c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
        }
        listing += "</d:multistatus>";
        multiget += "</d:multistatus>";
        // A server that refuses the query with data gets the etag listing.
        server.enqueueFor(
            [](const RecordedRequest &r) {
                return r.method == "REPORT" && r.body.contains("calendar-query")
                    && r.body.contains("calendar-data");
            },
            statusOnly(501));
        server.enqueueFor(
            [](const RecordedRequest &r) {
                return r.method == "REPORT" && r.body.contains("VEVENT");
            },
            xmlAnswer(listing));
        for (int i = 0; i < 2; ++i) {
            server.enqueueFor(
                [](const RecordedRequest &r) {
                    return r.method == "REPORT" && r.body.contains("calendar-query")
                        && !r.body.contains("VEVENT");
                },
                xmlAnswer(emptyMultistatus));
        }
        // Each answer holds every item; the tool takes what it asked for.
        for (int i = 0; i < 3; ++i) {
            server.enqueueFor(
                [](const RecordedRequest &r) {
                    return r.method == "REPORT" && r.body.contains("calendar-multiget");
                },
                xmlAnswer(multiget));
        }

        QTemporaryDir dir;
        const ToolResult result = runTool({ u"sync"_s, u"http://127.0.0.1:%1/"_s.arg(server.port()),
            dir.filePath(u"m"_s), u"--protocol"_s, u"caldav"_s });
        QVERIFY2(result.exitCode == 0, result.all().toUtf8().constData());
        QVERIFY2(result.out.contains(": 450 new, 0 changed, 0 deleted"), result.out.constData());
        // Hidden files are not listed, so the metadata file of the folder does not count. The
        // collection has no display name and no colour, so there are no files for those either,
        // and the number equals that of the items.
        QCOMPARE(QDir(dir.filePath(u"m/big"_s)).entryList(QDir::Files).size(), count);
        int multigets = 0;
        for (const auto &request : server.requests()) {
            if (!request.body.contains("calendar-multiget"))
                continue;
            ++multigets;
            // Counts the tags with and without a namespace prefix, so the limit is checked however
            // the tool writes its XML.
            QVERIFY(request.body.count("<href") + request.body.count(":href") <= 200);
        }
        QCOMPARE(multigets, 3);
    }

    // --timeout: a server that never answers is given up on.
    void timeout()
    {
        QuenorTest::ScriptedServer server;
        QVERIFY(server.listen());
        QuenorTest::CannedResponse silent;
        silent.action = QuenorTest::CannedResponse::NeverAnswer;
        server.enqueue(silent);
        QElapsedTimer timer;
        timer.start();
        const ToolResult result = runTool(
            { u"get"_s, u"http://127.0.0.1:%1/cal/x.ics"_s.arg(server.port()), u"--timeout"_s, u"1"_s });
        QCOMPARE(result.exitCode, 2);
        QVERIFY(!result.err.isEmpty());
        // The limit is one second, but the bound is set far above it to leave room for a slow
        // machine. It only has to tell a limit that works from a longer one that happens to be
        // built in.
        QVERIFY2(timer.elapsed() < 30000, "the timeout was not applied");
    }

    void principals()
    {
        QuenorTest::ScriptedServer server;
        QVERIFY(server.listen());
        // These answers have no condition and are given out in order, so they must follow the
        // order of the requests: first the place where the principals are, then the search in it.
        server.enqueue(xmlAnswer(R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:"><d:response><d:href>/</d:href><d:propstat><d:prop><d:principal-collection-set>
<d:href>/principals/</d:href></d:principal-collection-set></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>
</d:response></d:multistatus>)"));
        server.enqueue(xmlAnswer(R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:response><d:href>/principals/alice/</d:href>
<d:propstat><d:prop><d:displayname>Alice Example</d:displayname><c:calendar-user-address-set>
<d:href>mailto:alice@example.org</d:href></c:calendar-user-address-set></d:prop>
<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)"));
        const QString url = u"http://127.0.0.1:%1/"_s.arg(server.port());
        const ToolResult result = runTool({ u"principals"_s, url, u"--name"_s, u"Alice"_s, u"--json"_s });
        QVERIFY2(result.exitCode == 0, result.all().toUtf8().constData());
        const QJsonArray properties
            = QJsonDocument::fromJson(result.out).object().value(u"properties"_s).toArray();
        // One principal was found, with two properties: the name and the set of addresses, in the
        // order of the answer.
        QCOMPARE(properties.size(), 2);
        QCOMPARE(properties.at(0).toObject().value(u"value"_s).toString(), u"Alice Example"_s);
        QVERIFY(
            properties.at(1).toObject().value(u"value"_s).toString().contains(u"mailto:alice@example.org"_s));
        QCOMPARE(server.requestCount(), 2);
        // The first request only asks for the place. The name searched for must be in the second,
        // which shows that the server does the filtering.
        QVERIFY(server.requests().at(1).body.contains("Alice"));

        server.reset();
        // No login is given in this call, so the refusal is final and the status must reach the
        // user.
        server.enqueue(401, "no");
        const ToolResult denied
            = runTool({ u"principals"_s, url, u"--address"_s, u"mailto:alice@example.org"_s });
        QCOMPARE(denied.exitCode, 2);
        QVERIFY(denied.err.contains("401"));
    }
};

// Uses an application object without a GUI, so the tests run on machines without a display. The
// class is declared in a source file, so the output of moc has to be included at the end.
QTEST_GUILESS_MAIN(TestQuenorTool)
#include "tst_quenortool.moc"
