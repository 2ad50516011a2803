// quenor sync in both directions, against a real Radicale, Xandikos and Cyrus, each
// behind the fault proxy so that the tests see every request and its
// preconditions: local edits, additions and deletions on the server,
// conflicts and where both versions end up, files that are refused, the
// deletion guard, --dry-run, --read-only, a killed run, and khal as the
// program that writes into the mirror.

#include "davserverprocess.h"
#include "itemdata.h"
#include "testfiles.h"
#include "toolrunner.h"

#include <QDateTime>
#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using QuenorTest::DavServerProcess;
using QuenorTest::differences;
using QuenorTest::inCi;
using QuenorTest::rawRequest;
using QuenorTest::readFile;
using QuenorTest::runTool;
using QuenorTest::snapshot;
using QuenorTest::ToolResult;
using QuenorTest::writeFile;

namespace {

// Sits directly under the mirror root, next to the collections' folders. conflictCopies() and
// conflictCopy() build their paths from it, but conflictCopyNameTaken() spells the same name out
// in the JSON it expects, so a change here needs one there too.
const char *const conflictsFolder = ".conflicts";

// One server and the proxy in front of it, which the tool talks to.
struct Server
{
    // Null means that the server is not installed or did not start. NEED_SERVER and cleanup() test
    // for that first; radicale(), cyrus() and home() use the pointer without looking.
    std::unique_ptr<DavServerProcess> dav;
    std::unique_ptr<QProcess> proxy;
    // Stays 0 until startServer() has read the port from the proxy's first line of output.
    quint16 proxyPort = 0;
    QString rules; // the proxy's rules file; it logs to rules + ".log"

    bool radicale() const { return dav->kind() == DavServerProcess::Radicale; }
    bool cyrus() const { return dav->kind() == DavServerProcess::Cyrus; }
    QString log() const { return rules + u".log"_s; }
    // The URL synced: the server's root (Xandikos: the principal, as it
    // knows no user; Cyrus: its base URL, which names nobody until asked
    // with credentials), through the proxy.
    QString syncUrl() const
    {
        return u"http://127.0.0.1:%1/%2"_s.arg(proxyPort).arg(
            radicale() ? QString() : cyrus() ? u"dav/"_s : u"alice/"_s);
    }
    // Where new collections go.
    QString home(bool book) const
    {
        // A path on the server that ends in a slash, as prepare() appends the folder name
        // directly. Radicale has one home for both kinds, so book makes no difference there, while
        // the other two servers keep calendars and address books apart.
        if (cyrus())
            return book ? u"/dav/addressbooks/user/alice/"_s : u"/dav/calendars/user/alice/"_s;
        return radicale() ? u"/alice/"_s : book ? u"/alice/contacts/"_s : u"/alice/calendars/"_s;
    }
};

// A request as the proxy logged it.
struct Logged
{
    QString method;
    QString path;
    // 0 when no number follows the arrow in the log line, which no check for a 2xx answer accepts.
    int status = 0;
    // Holds the etag in the same form as etags() returns it, quotes included, so that the tests
    // can compare the two directly. Empty counts as no header, and sync() reports a write where
    // this and ifNoneMatch are both empty.
    QString ifMatch;
    QString ifNoneMatch;
};

// A test's collection on the server and its mirror folder.
struct Mirror
{
    // Not owned. It points to one of the test class's own servers, which outlive every Mirror a
    // test makes on its stack.
    Server *server = nullptr;
    // Ends in a slash, which path(), item() and the check for the collection itself in etags()
    // rely on.
    QUrl collection; // on the server itself, with credentials
    // The last segment of the collection's path, for example edit-1. The tests expect the tool to
    // use the same name for the folder in the mirror.
    QString folderName;
    // The mirror's root, handed to the tool. It holds a folder for this collection, folders for
    // the server's other collections of that kind, and the conflict copies.
    QString dir;
    bool book = false;
    QString why; // why setting it up failed

    QString ext() const { return book ? u".vcf"_s : u".ics"_s; }
    QString folder() const { return dir + u'/' + folderName; }
    QString file(const QString &name) const { return folder() + u'/' + name; }
    // The item's path on the server, as the proxy logs it.
    QString path(const QString &name) const
    {
        // The log holds paths as they went over the wire, so the name is encoded as well: "Lunch &
        // more.ics" becomes Lunch%20%26%20more.ics. The two parts are encoded separately because
        // the collection's slashes must stay.
        return collection.path(QUrl::FullyEncoded) + QString::fromLatin1(QUrl::toPercentEncoding(name));
    }
    QUrl item(const QString &name) const
    {
        // Copying the collection's URL keeps host, port and credentials. setPath() takes a decoded
        // path by default and QUrl encodes it later, so a name with a space or an umlaut is passed
        // as it is, not encoded beforehand.
        QUrl url = collection;
        url.setPath(collection.path() + name);
        return url;
    }
    QString protocol() const { return book ? u"carddav"_s : u"caldav"_s; }
};

// The kind comes first so that one test body serves calendars and address books. newFiles() also
// passes !book to make an item that does not belong in the collection.
QByteArray item(bool book, const QByteArray &uid, const QByteArray &text)
{
    return book ? QuenorTest::contact(uid, text) : QuenorTest::icsEvent(uid, text);
}

// How `text` shows in an item made by item().
QByteArray marker(bool book, const QByteArray &text)
{
    // marker(true, "Item e1") is "FN:Item e1". Tests search for it instead of comparing whole
    // bodies, since a server may store the same item in other bytes. Keep the texts short: a line
    // of more than 75 octets may be folded, and the search would then miss it.
    return (book ? "FN:" : "SUMMARY:") + text;
}

QByteArray contentType(bool book)
{
    return book ? "text/vcard" : "text/calendar";
}

// A list, so that it can be the whole set of headers, or lend its first entry to a request that
// needs a Depth header too.
const QList<QPair<QByteArray, QByteArray>> xmlType = { { "Content-Type", "application/xml; charset=utf-8" } };

QByteArray mkcalendarBody(const QByteArray &components)
{
    // Takes names separated by commas: "VEVENT,VTODO" gives two comp elements. An empty argument
    // would still give one element, with an empty name, which is why prepare() sends MKCALENDAR
    // without a body when no components are asked for.
    QByteArray set;
    for (const QByteArray &name : components.split(','))
        set += R"(<C:comp name=")" + name + R"("/>)";
    return R"(<?xml version="1.0" encoding="utf-8"?>)"
           R"(<C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:set><D:prop>)"
           R"(<C:supported-calendar-component-set>)"
        + set + R"(</C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>)";
}

// An extended MKCOL: CardDAV has no counterpart to MKCALENDAR, so the resource type in the body is
// what makes the new collection an address book. Both types have to be listed, as an address book
// is a collection too.
const QByteArray mkcolAddressBook = R"(<?xml version="1.0"?><d:mkcol xmlns:d="DAV:" )"
                                    R"(xmlns:c="urn:ietf:params:xml:ns:carddav"><d:set><d:prop>)"
                                    R"(<d:resourcetype><d:collection/><c:addressbook/></d:resourcetype>)"
                                    R"(</d:prop></d:set></d:mkcol>)";

// The items of a collection by name, with their etags.
QMap<QString, QString> etags(const QUrl &collection)
{
    // Asks the server itself, not the proxy, so these requests never show up in the log of the
    // tool's run. Depth 1 returns the collection and its direct members. The map is sorted by
    // name, and tests that compare keys() with a list depend on that order.
    const QuenorTest::RawResponse answer = rawRequest("PROPFIND", collection,
        R"(<?xml version="1.0"?><d:propfind xmlns:d="DAV:"><d:prop><d:getetag/></d:prop></d:propfind>)",
        { { "Depth", "1" }, xmlType.first() });
    QMap<QString, QString> items;
    QDomDocument doc;
    if (answer.status != 207 || !doc.setContent(answer.body, true)) {
        // An error must not look like an empty collection, which some tests expect. The odd entry
        // makes a comparison fail and shows the status in its message.
        items.insert(u"?"_s, u"PROPFIND answered %1"_s.arg(answer.status));
        return items;
    }
    const QString self = collection.path();
    const QDomNodeList responses = doc.elementsByTagNameNS(u"DAV:"_s, u"response"_s);
    for (int i = 0; i < responses.size(); ++i) {
        const QDomElement response = responses.at(i).toElement();
        // The href is decoded before it is compared, because servers differ in which characters
        // they encode and the tests use plain file names.
        const QString href = QUrl::fromPercentEncoding(
            response.elementsByTagNameNS(u"DAV:"_s, u"href"_s).at(0).toElement().text().trimmed().toUtf8());
        // An href may be a full URL or just a path; QUrl reduces both to the path.
        const QString path = QUrl(href).path();
        // With Depth 1 the collection answers for itself as well, with or without its final slash.
        // Without this test it would be counted as an item.
        if (path == self || path + u'/' == self)
            continue;
        items.insert(path.section(u'/', -1),
            response.elementsByTagNameNS(u"DAV:"_s, u"getetag"_s).at(0).toElement().text().trimmed());
    }
    return items;
}

// Everything the server holds of a collection: names, etags and bodies.
QMap<QString, QByteArray> serverState(const Mirror &m)
{
    // Each value is the etag, a line break and the body. An item written again with the same bytes
    // but a new etag therefore counts as a change as well, which is what the tests for runs that
    // send nothing need.
    QMap<QString, QByteArray> state;
    const QMap<QString, QString> listed = etags(m.collection);
    for (auto it = listed.cbegin(); it != listed.cend(); ++it)
        state.insert(it.key(), it.value().toUtf8() + '\n' + rawRequest("GET", m.item(it.key())).body);
    return state;
}

QByteArray serverBody(const Mirror &m, const QString &name)
{
    // A missing item and any other failure both give an empty array. killedConflictLocal() reads
    // an empty body as "deleted".
    const QuenorTest::RawResponse answer = rawRequest("GET", m.item(name));
    return answer.status == 200 ? answer.body : QByteArray();
}

int serverPut(const Mirror &m, const QString &name, const QByteArray &body)
{
    // Plays the other client: it goes past the proxy and has no precondition, so it replaces
    // whatever is there and does not appear in writes(). Callers check for any 2xx, since creating
    // and replacing may be answered with different codes.
    return rawRequest("PUT", m.item(name), body, { { "Content-Type", contentType(m.book) } }).status;
}

int serverDelete(const Mirror &m, const QString &name)
{
    return rawRequest("DELETE", m.item(name)).status;
}

// The files of a folder that are not hidden, the vdir metadata aside.
QStringList itemFiles(const QString &folder)
{
    // QDir leaves out hidden entries unless asked, and returns an empty list for a folder that
    // does not exist, which deletionGuard() uses. A link to a file is listed, a folder is not.
    // Names sort by character code, so "Team" comes before "e1", and expected lists must follow
    // that.
    QStringList files = QDir(folder).entryList(QDir::Files, QDir::Name);
    files.removeAll(u"displayname"_s);
    files.removeAll(u"color"_s);
    return files;
}

QStringList conflictCopies(const Mirror &m)
{
    // Hidden files are listed on purpose: one left behind in there would upset the tests' count of
    // copies. No conflict yet means no folder, which gives an empty list.
    return QDir(m.dir + u'/' + QLatin1StringView(conflictsFolder) + u'/' + m.folderName)
        .entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

QString conflictCopy(const Mirror &m, const QString &name)
{
    // An empty name gives the path of the folder itself, which conflictCopyNameTaken() uses to
    // create it beforehand.
    return m.dir + u'/' + QLatin1StringView(conflictsFolder) + u'/' + m.folderName + u'/' + name;
}

// What the run printed for a folder after its name: "A new, C changed, ...".
QString lineOf(const ToolResult &run, const QString &folder)
{
    // The multiline option lets ^ and $ match at every line of the output. From "edit-1  0 new, 0
    // changed, 0 deleted" the function returns the part from the first number on, however wide the
    // gap is. It returns an empty string if the folder has no such line.
    const auto match
        = QRegularExpression(u"^"_s + QRegularExpression::escape(folder) + u"\\s+(\\d+ new.*)$"_s,
            QRegularExpression::MultilineOption)
              .match(QString::fromUtf8(run.out));
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}

QString closingLine(const ToolResult &run)
{
    // Sums up all collections in the mirror, those the server brought along included, unlike
    // lineOf(). The s is optional, as the line may speak of a single collection.
    const auto match = QRegularExpression(u"^\\d+ collections?: .*$"_s, QRegularExpression::MultilineOption)
                           .match(QString::fromUtf8(run.out));
    return match.hasMatch() ? match.captured(0).trimmed() : QString();
}

// The line of stderr that holds every one of `parts`.
QString errLineWith(const ToolResult &run, const QStringList &parts)
{
    // All parts have to be on the same line. Separate searches through stderr would also pass when
    // one message named the file and another the reason. Callers take an empty result as "no such
    // line".
    for (const QString &line : QString::fromUtf8(run.err).split(u'\n')) {
        bool all = true;
        for (const QString &part : parts)
            all = all && line.contains(part);
        if (all)
            return line;
    }
    return QString();
}

QList<Logged> loggedRequests(const Server &server)
{
    QList<Logged> requests;
    for (const QString &line : QString::fromUtf8(readFile(server.log())).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList parts = line.split(u' ');
        Logged request;
        request.method = parts.value(0);
        request.path = parts.value(1);
        // Without an arrow indexOf() gives -1, so the method itself is read as a number and the
        // status becomes 0.
        request.status = parts.value(parts.indexOf(u"->"_s) + 1).toInt();
        // Header values are cut out between their labels, not taken from the parts split at
        // spaces, as an etag may contain a space. A line ending in im="x" inm= ae= gives "x" with
        // its quotes for If-Match and nothing for If-None-Match.
        request.ifMatch = line.section(u" im="_s, 1).section(u" inm="_s, 0, 0);
        request.ifNoneMatch = line.section(u" inm="_s, 1).section(u" ae="_s, 0, 0);
        requests.append(request);
    }
    return requests;
}

// The requests of the last run that change something on the server.
QList<Logged> writes(const Server &server)
{
    // Lists the methods that only read, so that any other one, even one the tests never thought
    // of, counts as a write. What it returns belongs to one run because sync() and killWhen()
    // remove the log before they start the tool.
    static const QStringList readOnly { u"GET"_s, u"HEAD"_s, u"OPTIONS"_s, u"PROPFIND"_s, u"REPORT"_s };
    QList<Logged> found;
    for (const Logged &request : loggedRequests(server)) {
        if (!readOnly.contains(request.method))
            found.append(request);
    }
    return found;
}

QString describe(const QList<Logged> &requests)
{
    QStringList lines;
    for (const Logged &r : requests)
        lines << u"%1 %2 -> %3 im=%4 inm=%5"_s.arg(r.method, r.path)
                     .arg(r.status)
                     .arg(r.ifMatch, r.ifNoneMatch);
    return lines.join(u"; "_s);
}

// The UTC time a conflict copy's name holds: stem.YYYYMMDDTHHMMSSZ[-N].ext.
QDateTime stampOf(const QString &copy, const QString &stem, const QString &ext, int *suffix = nullptr)
{
    // "e1.20250301T100000Z-2.ics" with stem "e1" and extension ".ics" gives 10:00 UTC on 1 March
    // 2025 and the suffix 2. Stem and extension are escaped, since both may hold characters with a
    // meaning in a pattern. A name of another form gives an invalid time.
    const auto match = QRegularExpression(u"^"_s + QRegularExpression::escape(stem)
        + u"\\.(\\d{8}T\\d{6}Z)(?:-(\\d+))?"_s + QRegularExpression::escape(ext) + u"$"_s)
                           .match(copy);
    if (!match.hasMatch())
        return QDateTime();
    // No number in the name counts as 1, so a test can ask for "2 or more". The caller's variable
    // is left alone when the name does not match.
    if (suffix)
        *suffix = match.captured(2).isEmpty() ? 1 : match.captured(2).toInt();
    // The Z is quoted in the format and thus plain text, so the result is read as local time. The
    // next line takes the same digits as UTC, without converting them.
    const QDateTime read = QDateTime::fromString(match.captured(1), u"yyyyMMdd'T'HHmmss'Z'"_s);
    return read.isValid() ? QDateTime(read.date(), read.time(), Qt::UTC) : QDateTime();
}

QString stampText(const QDateTime &time)
{
    // The reverse of stampOf(), used to occupy names before the tool can choose them.
    return time.toUTC().toString(u"yyyyMMdd'T'HHmmss'Z'"_s);
}

// Tells whether an item went up under a generated name or under its file's own. Either letter case
// of the hex digits is accepted.
const QRegularExpression uuidName(
    u"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\.(ics|vcf)$"_s);

} // namespace

// A test usually runs in the same steps: prepare() makes a collection and its mirror, the test
// changes files and talks to the server directly, sync() runs the tool through the proxy, and then
// the log, the server and the folder are compared with what was expected. Many tests end with
// expectIdle(), which shows that the run recorded its work properly. The servers live as long as
// the class, the collections for one test row.
class TestTwoWaySync : public QObject
{
    Q_OBJECT

private:
    // Started once and shared by all tests. A server with a null dav makes its rows skip, or fail
    // in CI.
    Server m_radicale;
    Server m_xandikos;
    Server m_cyrus;
    // Holds the proxies' rules and logs as well as the mirrors. It goes with the test object,
    // after cleanupTestCase() has stopped the processes that use it.
    QTemporaryDir m_work;
    QList<QUrl> m_made; // the collections of the running test, removed after it
    // Never reset, so each collection and mirror gets a name of its own, such as edit-1 and
    // edit-2, and no row finds files or state from an earlier one.
    int m_serial = 0;
    QStringList m_unconditional; // writes of the running test without If-Match or If-None-Match

    // Returns true only when the server and its proxy both run. On failure server.dav is null,
    // which the tests understand as "not there".
    bool startServer(DavServerProcess::Kind kind, Server &server)
    {
        if (!DavServerProcess::isInstalled(kind))
            return false;
        server.dav = std::make_unique<DavServerProcess>(kind);
        QString whyNot;
        if (!server.dav->start(&whyNot)) {
            qWarning("%s", qPrintable(whyNot));
            server.dav.reset();
            return false;
        }
        server.rules = m_work.filePath(kind == DavServerProcess::Radicale ? u"radicale.json"_s
                : kind == DavServerProcess::Cyrus                          ? u"cyrus.json"_s
                                                                           : u"xandikos.json"_s);
        // An empty list means no faults. The file is written before the proxy starts with its
        // path; later the tests rewrite it while the proxy is running.
        writeFile(server.rules, "[]");
        server.proxy = std::make_unique<QProcess>();
        // The proxy's errors go to the test's own stderr. Its stdout stays separate, as the port
        // is read from there.
        server.proxy->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.proxy->start(u"python3"_s,
            { QStringLiteral(QUENOR_TEST_SUPPORT_DIR "/faultproxy.py"), QString::number(server.dav->port()),
                server.rules });
        // If nothing arrives within ten seconds the line is empty and fails the check below, as
        // any other first line would.
        const QByteArray line
            = server.proxy->waitForReadyRead(10000) ? server.proxy->readLine().trimmed() : QByteArray();
        if (!line.startsWith("PORT ")) {
            qWarning("the fault proxy did not start: %s", line.constData());
            // Takes down the server too, although it did start: without the proxy no test could
            // see the requests.
            stopServer(server);
            return false;
        }
        // "PORT 40001" has five characters before the number.
        server.proxyPort = quint16(line.mid(5).toUInt());
        return true;
    }

    static void stopServer(Server &server)
    {
        // Also works for a server that never started or only half did, since both pointers may be
        // null. The proxy is waited for, so that it is gone before the server behind it stops.
        if (server.proxy) {
            server.proxy->kill();
            server.proxy->waitForFinished();
        }
        server.dav.reset();
    }

    // Rows for a test over both servers; NEED_SERVER(server) in the test
    // picks the row's server, or skips it (fails in CI) when it is missing.
    static void bothServers()
    {
        // The column has to be called kind, because NEED_SERVER fetches it by that name. The enum
        // is passed as an int and compared with the enum values there.
        QTest::addColumn<int>("kind");
        QTest::newRow("Radicale") << int(DavServerProcess::Radicale);
        QTest::newRow("Xandikos") << int(DavServerProcess::Xandikos);
        QTest::newRow("Cyrus") << int(DavServerProcess::Cyrus);
    }

    // Both servers, with a calendar and with an address book.
    static void bothServersBothKinds()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("book");
        QTest::newRow("Radicale calendar") << int(DavServerProcess::Radicale) << false;
        QTest::newRow("Radicale address book") << int(DavServerProcess::Radicale) << true;
        QTest::newRow("Xandikos calendar") << int(DavServerProcess::Xandikos) << false;
        QTest::newRow("Xandikos address book") << int(DavServerProcess::Xandikos) << true;
        QTest::newRow("Cyrus calendar") << int(DavServerProcess::Cyrus) << false;
        QTest::newRow("Cyrus address book") << int(DavServerProcess::Cyrus) << true;
    }

// Has to be a macro: QFETCH, QFAIL and QSKIP may return from the function they stand in, and from
// a helper they would leave the helper only. It also declares kind and server for the rest of the
// test, so these two stand outside the do block, and a test can use it once.
#define NEED_SERVER(server)                                                                                  \
    QFETCH(int, kind);                                                                                       \
    Server *server = kind == DavServerProcess::Radicale ? &m_radicale                                         \
        : kind == DavServerProcess::Cyrus               ? &m_cyrus                                            \
                                                        : &m_xandikos;                                        \
    do {                                                                                                     \
        if (!server->dav) {                                                                                  \
            if (inCi())                                                                                      \
                QFAIL("the server is needed in CI");                                                         \
            QSKIP("the server is not installed");                                                            \
        }                                                                                                    \
    } while (false)

    QStringList syncArgs(const Mirror &m, const QStringList &extra) const
    {
        // Shared by sync() and killWhen(), so that a killed run and the one that follows differ
        // only in the extra options. The password is not among the arguments; the callers hand it
        // over separately.
        QStringList args { u"sync"_s, m.server->syncUrl(), m.dir, u"--protocol"_s, m.protocol(),
            u"--timeout"_s, u"10"_s };
        if (!m.server->dav->password().isEmpty())
            args << u"--user"_s << m.server->dav->user();
        return args + extra;
    }

    // One run of the tool over the mirror; the proxy's log then holds its
    // requests only. Every write it sends must have a precondition (checked
    // in cleanup()): what it did not see on the server is never overwritten
    // or deleted.
    ToolResult sync(const Mirror &m, const QStringList &extra = {})
    {
        // Must happen before the run, or writes() would also return requests of earlier runs.
        QFile::remove(m.server->log());
        // Far from UTC, so that a conflict copy's stamp shows which time it is.
        QProcessEnvironment environment;
        // This zone is 14 hours ahead of UTC. A stamp in local time would fall far outside the
        // window of a few seconds that bothChanged() allows.
        environment.insert(u"TZ"_s, u"Pacific/Kiritimati"_s);
        const ToolResult result
            = runTool(syncArgs(m, extra), m.server->dav->password(), QByteArray(), environment);
        // Collected here and not checked at once, because QVERIFY cannot be used in a function
        // that returns a value. Runs made by killWhen() do not pass through this check.
        for (const Logged &request : writes(*m.server)) {
            if (request.ifMatch.isEmpty() && request.ifNoneMatch.isEmpty())
                m_unconditional << describe({ request });
        }
        return result;
    }

    // A new collection (an events-only calendar when `components` says so)
    // holding `items`, and a mirror of it made by a first sync (which only
    // downloads) with `firstArgs`.
    bool prepare(Server *server, const QString &name, bool book, const QStringList &items, Mirror *m,
        const QByteArray &components = {}, const QStringList &firstArgs = {})
    {
        // These fields are filled in before anything can fail, so that the caller can print m.why
        // and knows what was being set up.
        m->server = server;
        m->book = book;
        m->folderName = name + u'-' + QString::number(++m_serial);
        m->collection = server->dav->url(server->home(book) + m->folderName + u'/');
        m->dir = m_work.filePath(u"mirror-"_s + m->folderName);
        // A calendar without given components is asked for with no body, which leaves the choice
        // of components to the server.
        const int made = book ? rawRequest("MKCOL", m->collection, mkcolAddressBook, xmlType).status
            : components.isEmpty()
            ? rawRequest("MKCALENDAR", m->collection).status
            : rawRequest("MKCALENDAR", m->collection, mkcalendarBody(components), xmlType).status;
        if (made != 201) {
            m->why = u"making %1 answered %2"_s.arg(m->collection.path()).arg(made);
            return false;
        }
        // Registered as soon as it exists and before the uploads, so that cleanup() removes it
        // even when a later step fails.
        m_made.append(m->collection);
        for (const QString &uid : items) {
            // The tests rely on this pattern: the uid "e1" becomes the file e1.ics with the
            // summary "Item e1", or e1.vcf with that as its name.
            const int put = serverPut(*m, uid + m->ext(), item(book, uid.toUtf8(), "Item " + uid.toUtf8()));
            if (put / 100 != 2) {
                m->why = u"PUT %1 answered %2"_s.arg(uid).arg(put);
                return false;
            }
        }
        const ToolResult first = sync(*m, firstArgs);
        // The folder is new, so the number of its files shows whether everything arrived. From
        // here on the tool has its recorded state, and the test can make changes on either side.
        if (first.exitCode != 0 || itemFiles(m->folder()).size() != items.size()) {
            m->why = u"the first sync: "_s + first.all();
            return false;
        }
        return true;
    }

    // Starts a run, kills it (SIGKILL) as soon as `done` holds, and waits
    // until the proxy is through with what the run had sent: it still
    // forwards what it was delaying and answers what it was holding.
    bool killWhen(const Mirror &m, const QStringList &extra, const std::function<bool()> &done, QString *why)
    {
        // True only if the run was still alive when killed and the proxy has come to rest. The
        // caller's why must be empty at the start, since the result is simply whether it still is.
        QFile::remove(m.server->log());
        QProcess tool;
        // Starts from the tester's environment, but without a token that may be set there, so that
        // the tool logs in with the test server's password.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(u"QUENOR_TOKEN"_s);
        env.insert(u"QUENOR_PASSWORD"_s, m.server->dav->password());
        tool.setProcessEnvironment(env);
        // Runs in the child before the tool starts. A new session has no controlling terminal, so
        // the tool cannot stop and ask for anything there.
        tool.setChildProcessModifier([] {
            ::setsid();
        });
        tool.setStandardInputFile(QProcess::nullDevice());
        tool.setStandardOutputFile(QProcess::nullDevice());
        tool.setStandardErrorFile(QProcess::nullDevice());
        tool.start(QStringLiteral(QUENOR_TOOL_PATH), syncArgs(m, extra));
        if (!tool.waitForStarted()) {
            *why = u"the tool did not start"_s;
            return false;
        }
        QElapsedTimer waited;
        waited.start();
        // Ends when the run is over, after 20 seconds, or once done() holds. done() asks the
        // server directly, so its polling leaves no trace in the proxy's log.
        while (tool.state() == QProcess::Running && waited.elapsed() < 20000 && !done())
            QTest::qWait(5);
        // Has to be read before kill(). It is also true when the 20 seconds ran out, so
        // killedRun() checks afterwards how much had really arrived.
        const bool killed = tool.state() == QProcess::Running;
        tool.kill();
        tool.waitForFinished();
        QUrl inFlight(m.server->syncUrl());
        // Only the path is replaced, so the question goes to the same proxy. The body "0" means
        // that no request is on its way any more.
        inFlight.setPath(u"/.faultproxy/in-flight"_s);
        // A request sent just before the kill may not be counted yet, so the first question waits
        // a moment.
        QTest::qWait(20);
        QElapsedTimer settling;
        settling.start();
        // Without this wait a delayed upload could reach the server after the test has taken
        // stock, and the number of items would change under it.
        while (settling.elapsed() < 10000 && rawRequest("GET", inFlight).body != "0")
            QTest::qWait(10);
        if (!killed)
            *why = u"the run ended before it could be killed"_s;
        else if (rawRequest("GET", inFlight).body != "0")
            *why = u"the proxy is still busy"_s;
        return why->isEmpty();
    }

    // A run that finds nothing to do on either side and changes nothing.
    void expectIdle(const Mirror &m)
    {
        // Calls sync() without options, so it relies on the mode the folder has recorded. A check
        // that fails in here returns from this function only: the test is marked as failed, but
        // its remaining lines still run.
        const QMap<QString, QByteArray> server = serverState(m);
        const QStringList files = itemFiles(m.folder());
        QMap<QString, QByteArray> contents;
        for (const QString &file : files)
            contents.insert(file, readFile(m.file(file)));
        const ToolResult idle = sync(m);
        QVERIFY2(idle.exitCode == 0, qPrintable(idle.all()));
        // With the colon this is the closing line, which covers every collection in the mirror,
        // not just the one under test.
        QVERIFY2(idle.out.contains(": 0 new, 0 changed, 0 deleted"), qPrintable(idle.all()));
        QVERIFY2(closingLine(idle).contains(u"; on the server 0 new, 0 changed, 0 deleted"_s),
            qPrintable(idle.all()));
        QVERIFY2(writes(*m.server).isEmpty(), qPrintable(describe(writes(*m.server))));
        // The state includes the etags, so even a rewrite with the same bytes would be noticed.
        QCOMPARE(serverState(m), server);
        QCOMPARE(itemFiles(m.folder()), files);
        for (const QString &file : files)
            QVERIFY2(readFile(m.file(file)) == contents.value(file), qPrintable(file));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_work.isValid());
        QVERIFY(QFile::exists(QStringLiteral(QUENOR_TOOL_PATH)));
        const bool radicale = startServer(DavServerProcess::Radicale, m_radicale);
        const bool xandikos = startServer(DavServerProcess::Xandikos, m_xandikos);
        const bool cyrus = startServer(DavServerProcess::Cyrus, m_cyrus);
        // Elsewhere a missing server only skips its rows. In CI that would let a broken setup pass
        // unnoticed, so it fails here.
        if (inCi()) {
            QVERIFY2(radicale, "Radicale must run in CI");
            QVERIFY2(xandikos, "Xandikos must run in CI");
            QVERIFY2(cyrus, "Cyrus must run in CI");
        }
    }

    void cleanupTestCase()
    {
        stopServer(m_radicale);
        stopServer(m_xandikos);
        stopServer(m_cyrus);
    }

    // Every test's collections go, so that the next test's mirrors hold
    // only the servers' own collections and its own.
    void cleanup()
    {
        // Goes directly to the servers, and the answer is ignored: collectionGone() has removed
        // its collection by then, and a 404 does no harm.
        for (const QUrl &url : std::as_const(m_made))
            rawRequest("DELETE", url);
        m_made.clear();
        // A test that fails half way leaves its faults in the rules file, and they would hit the
        // next test's first sync.
        for (Server *server : { &m_radicale, &m_xandikos, &m_cyrus }) {
            if (server->dav)
                writeFile(server->rules, "[]");
        }
        // Emptied before the check, because QVERIFY2 returns when it fails, and the same writes
        // would then be blamed on the next test as well.
        const QStringList unconditional = std::exchange(m_unconditional, {});
        QVERIFY2(unconditional.isEmpty(),
            qPrintable(u"writes without a precondition: "_s + unconditional.join(u"; "_s)));
    }

    // A local edit goes up with If-Match the etag the state recorded; the
    // next run has nothing to do.
    void localEdit_data()
    {
        bothServersBothKinds();
    }
    void localEdit()
    {
        NEED_SERVER(server);
        QFETCH(bool, book);
        Mirror m;
        QVERIFY2(prepare(server, u"edit"_s, book, { u"e1"_s, u"e2"_s }, &m), qPrintable(m.why));
        const QString e1 = u"e1"_s + m.ext();
        const QString e2 = u"e2"_s + m.ext();
        // Read before the edit. Nothing has changed on the server since the first sync, so this is
        // the etag the tool saw then and has to send now.
        const QString recorded = etags(m.collection).value(e1);
        const QByteArray edited = item(book, "e1", "Edited here");
        QVERIFY(writeFile(m.file(e1), edited));
        // Written again with the same bytes, and newer: no edit.
        QVERIFY(writeFile(m.file(e2), readFile(m.file(e2))));
        {
            // Sets the time a minute ahead, so that the file is newer than recorded however coarse
            // the file system's clock is. Only its contents can then show that nothing was edited.
            // The block closes the file before the run.
            QFile touched(m.file(e2));
            QVERIFY(touched.open(QIODevice::ReadWrite));
            QVERIFY(touched.setFileTime(
                QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
        }

        const ToolResult run = sync(m);
        QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
        // The first three numbers are changes made here, the last three those made on the server.
        // Only e1 may count; e2 was rewritten, not edited.
        QCOMPARE(lineOf(run, m.folderName),
            u"0 new, 0 changed, 0 deleted; on the server 0 new, 1 changed, 0 deleted"_s);
        const QList<Logged> sent = writes(*server);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().method, u"PUT"_s);
        QCOMPARE(sent.first().path, m.path(e1));
        QCOMPARE(sent.first().ifMatch, recorded);
        // An edit is not a new item: If-None-Match would make the server refuse it, as the item
        // exists.
        QCOMPARE(sent.first().ifNoneMatch, QString());
        QVERIFY2(serverBody(m, e1).contains(marker(book, "Edited here")), serverBody(m, e1).constData());
        QVERIFY(serverBody(m, e2).contains(marker(book, "Item e2")));
        QVERIFY(readFile(m.file(e1)).contains(marker(book, "Edited here")));
        QCOMPARE(itemFiles(m.folder()), QStringList({ e1, e2 }));

        expectIdle(m);
    }

    // An edit that keeps the file's size and modification time (a copy or
    // an editor that keeps the stamp) is an edit all the same: it is sent,
    // and a change on the server does not overwrite it.
    void editKeepingStamp_data()
    {
        QTest::addColumn<bool>("changedThere");
        QTest::newRow("sent") << false;
        QTest::newRow("then changed on the server") << true;
    }
    void editKeepingStamp()
    {
        QFETCH(bool, changedThere);
        // The question is how the tool notices a change in a local file, so one server is enough.
        if (!m_radicale.dav) {
            if (inCi())
                QFAIL("Radicale is needed in CI");
            QSKIP("Radicale is not installed");
        }
        Mirror m;
        QVERIFY2(prepare(&m_radicale, u"stamp"_s, false, { u"e1"_s, u"e2"_s }, &m), qPrintable(m.why));
        const QByteArray path = QFile::encodeName(m.file(u"e1.ics"_s));
        struct stat was = {};
        QCOMPARE(::stat(path.constData(), &was), 0);
        // Only a letter's case changes, from "Item e1" to "Item E1", so the size stays the same.
        // The two checks below belong together: the size alone would also match if the replacement
        // had found nothing.
        const QByteArray edited = readFile(m.file(u"e1.ics"_s)).replace("SUMMARY:Item e1", "SUMMARY:Item E1");
        QCOMPARE(edited.size(), qsizetype(was.st_size));
        QVERIFY(edited.contains("SUMMARY:Item E1"));
        QVERIFY(writeFile(m.file(u"e1.ics"_s), edited));
        // utimensat() wants the access time first and the modification time second. Both are put
        // back to the nanosecond.
        const struct timespec times[2] = { was.st_atim, was.st_mtim };
        QCOMPARE(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
        struct stat is = {};
        QCOMPARE(::stat(path.constData(), &is), 0);
        // The same inode shows that the file was written in place. Size, modification time and
        // inode now all equal the recorded file, and none of them gives the edit away.
        QCOMPARE(is.st_ino, was.st_ino);
        QCOMPARE(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
        if (changedThere)
            QCOMPARE(serverPut(m, u"e1.ics"_s, QuenorTest::icsEvent("e1", "Changed on the server")) / 100, 2);

        const ToolResult run = sync(m);
        if (!changedThere) {
            QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
            QVERIFY2(serverBody(m, u"e1.ics"_s).contains("SUMMARY:Item E1"), qPrintable(run.all()));
            QCOMPARE(readFile(m.file(u"e1.ics"_s)), edited);
        } else {
            // Had the edit gone unnoticed, the server's version would have replaced it silently.
            // Here it is a conflict, exit status 3, and since the server's version wins by
            // default, the edit must be in the copy byte for byte.
            QVERIFY2(run.exitCode == 3, qPrintable(run.all()));
            const QStringList copies = conflictCopies(m);
            QCOMPARE(copies.size(), 1);
            QCOMPARE(readFile(conflictCopy(m, copies.first())), edited);
        }
        expectIdle(m);
    }

    // A file moved to another name is the same item; moved and changed, the
    // server ends up with the new version once, under whichever href.
    void movedFile_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("changed");
        QTest::newRow("Radicale, moved") << int(DavServerProcess::Radicale) << false;
        QTest::newRow("Radicale, moved and changed") << int(DavServerProcess::Radicale) << true;
        QTest::newRow("Xandikos, moved and changed") << int(DavServerProcess::Xandikos) << true;
    }
    void movedFile()
    {
        NEED_SERVER(server);
        QFETCH(bool, changed);
        Mirror m;
        QVERIFY2(prepare(server, u"move"_s, false, { u"e1"_s, u"e2"_s }, &m), qPrintable(m.why));
        const QMap<QString, QString> before = etags(m.collection);
        QVERIFY(QFile::rename(m.file(u"e1.ics"_s), m.file(u"renamed.ics"_s)));
        // In the unchanged case the file is written again with its own bytes, so it has a new name
        // and a new time but the same contents.
        const QByteArray moved
            = changed ? QuenorTest::icsEvent("e1", "Moved and changed") : readFile(m.file(u"renamed.ics"_s));
        QVERIFY(writeFile(m.file(u"renamed.ics"_s), moved));

        const ToolResult run = sync(m);
        QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
        QCOMPARE(itemFiles(m.folder()), QStringList({ u"e2.ics"_s, u"renamed.ics"_s }));
        QCOMPARE(readFile(m.file(u"renamed.ics"_s)), moved);
        // A move alone is a local matter: the server keeps the item under e1.ics with its old
        // etag, and no write is sent.
        if (!changed) {
            QVERIFY2(writes(*server).isEmpty(), qPrintable(describe(writes(*server))));
            QCOMPARE(etags(m.collection), before);
            // The item's changes on the server come to its new name.
            QCOMPARE(serverPut(m, u"e1.ics"_s, QuenorTest::icsEvent("e1", "Changed on the server")) / 100, 2);
            // The server still says e1.ics, the file is called renamed.ics. The tool has to
            // remember that the two belong together, or it would download a second file.
            const ToolResult fetched = sync(m);
            QVERIFY2(fetched.exitCode == 0, qPrintable(fetched.all()));
            QCOMPARE(itemFiles(m.folder()), QStringList({ u"e2.ics"_s, u"renamed.ics"_s }));
            QVERIFY(readFile(m.file(u"renamed.ics"_s)).contains("SUMMARY:Changed on the server"));
        } else {
            const QMap<QString, QString> listed = etags(m.collection);
            QCOMPARE(listed.size(), 2);
            QCOMPARE(listed.value(u"e2.ics"_s), before.value(u"e2.ics"_s));
            // The tool may replace the item under its old href or make a new one and delete the
            // old. The test allows both and only counts the items that carry this UID.
            int holding = 0;
            for (const QString &name : listed.keys()) {
                // The line end is part of the search, so that a longer UID starting with e1 does
                // not match.
                if (serverBody(m, name).contains("UID:e1\r\n")) {
                    QVERIFY(serverBody(m, name).contains("SUMMARY:Moved and changed"));
                    ++holding;
                }
            }
            QCOMPARE(holding, 1);
        }
        expectIdle(m);
    }

    // Items whose hrefs need percent-encoding (made by another client):
    // an edit and a deletion here go to exactly those hrefs.
    void encodedHrefs_data()
    {
        bothServers();
    }
    void encodedHrefs()
    {
        NEED_SERVER(server);
        Mirror m;
        QVERIFY2(prepare(server, u"encoded"_s, false, { u"e1"_s }, &m), qPrintable(m.why));
        // One name has a space and a character outside ASCII, the other a space and an ampersand,
        // which is reserved in URLs. Servers and clients may write such names differently in an
        // href.
        const QString edited = u"Team meeting \u00fc.ics"_s;
        const QString deleted = u"Lunch & more.ics"_s;
        QCOMPARE(serverPut(m, edited, QuenorTest::icsEvent("t1", "Team meeting")) / 100, 2);
        QCOMPARE(serverPut(m, deleted, QuenorTest::icsEvent("l1", "Lunch")) / 100, 2);
        const ToolResult fetched = sync(m);
        QVERIFY2(fetched.exitCode == 0, qPrintable(fetched.all()));
        // After the sync the files carry the decoded names. Capitals sort before small letters,
        // hence e1.ics at the end.
        QCOMPARE(itemFiles(m.folder()), QStringList({ deleted, edited, u"e1.ics"_s }));

        QVERIFY(writeFile(m.file(edited), QuenorTest::icsEvent("t1", "Team meeting moved")));
        QVERIFY(QFile::remove(m.file(deleted)));
        const ToolResult run = sync(m);
        QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
        QCOMPARE(lineOf(run, m.folderName),
            u"0 new, 0 changed, 0 deleted; on the server 0 new, 1 changed, 1 deleted"_s);
        // Exactly two names are left. An href encoded in another way than the server expects could
        // have created another item or missed the one to delete.
        QCOMPARE(etags(m.collection).keys(), QStringList({ edited, u"e1.ics"_s }));
        QVERIFY(serverBody(m, edited).contains("SUMMARY:Team meeting moved"));

        expectIdle(m);
    }

    // New files go up with If-None-Match: *, under their own name when it
    // is safe in a URL, else under a UUID; the local names stay. Hidden
    // files and files of the other kind are not items of the collection.
    void newFiles_data()
    {
        bothServersBothKinds();
    }
    void newFiles()
    {
        NEED_SERVER(server);
        QFETCH(bool, book);
        Mirror m;
        QVERIFY2(prepare(server, u"new"_s, book, { u"e1"_s }, &m), qPrintable(m.why));
        const QString ext = m.ext();
        // The first name can go into a URL as it is. The second has a space and an umlaut, and the
        // third is 205 characters long with its extension, still a valid file name but one the
        // tool is expected not to use on the server.
        const QMap<QString, QByteArray> uploaded {
            { u"new-one"_s + ext, item(book, "n1", "Safe name") },
            { u"Team meeting \u00fc"_s + ext, item(book, "n2", "Unsafe name") },
            { QString(201, u'L') + ext, item(book, "n3", "Long name") },
        };
        // Each is a valid item inside, so only its name can keep it back: hidden, with an
        // extension that is no item's, or with that of the other kind.
        const QMap<QString, QByteArray> ignored {
            { u".hidden"_s + ext, item(book, "h1", "Hidden") },
            { u"notes.txt"_s, item(book, "t1", "Not an item file") },
            { book ? u"event.ics"_s : u"card.vcf"_s, item(!book, "o1", "Other kind") },
        };
        QMap<QString, QByteArray> written = uploaded;
        written.insert(ignored);
        for (auto it = written.cbegin(); it != written.cend(); ++it)
            QVERIFY(writeFile(m.file(it.key()), it.value()));
        // Not regular files: a link to an item elsewhere (it would send that
        // file), and a folder.
        const QString outside = m.dir + u"/../outside-"_s + m.folderName + ext;
        QVERIFY(writeFile(outside, item(book, "l1", "Linked")));
        QVERIFY(QFile::link(outside, m.file(u"link"_s + ext)));
        QVERIFY(QDir().mkpath(m.file(u"folder"_s + ext)));
        // Taken before the run and compared after it. It includes the link, since QDir follows
        // links to files, but neither the folder nor the hidden file.
        const QStringList files = itemFiles(m.folder());

        const ToolResult run = sync(m);
        QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
        QCOMPARE(lineOf(run, m.folderName),
            u"0 new, 0 changed, 0 deleted; on the server 3 new, 0 changed, 0 deleted"_s);
        const QList<Logged> sent = writes(*server);
        QCOMPARE(sent.size(), 3);
        int underOwnName = 0;
        for (const Logged &put : sent) {
            QCOMPARE(put.method, u"PUT"_s);
            // The star means "only if nothing is there", so a new file can never replace an item
            // that someone else created under that name.
            QCOMPARE(put.ifNoneMatch, u"*"_s);
            QCOMPARE(put.ifMatch, QString());
            QVERIFY2(put.status / 100 == 2, qPrintable(describe(sent)));
            if (put.path == m.path(u"new-one"_s + ext))
                ++underOwnName;
            else
                QVERIFY2(put.path.startsWith(m.collection.path(QUrl::FullyEncoded))
                        && uuidName.match(put.path.section(u'/', -1)).hasMatch() && put.path.endsWith(ext),
                    qPrintable(put.path));
        }
        // Exactly one upload used its file's name, so the other two went through the check for a
        // UUID.
        QCOMPARE(underOwnName, 1);

        // On the server: the old item and the three new ones, each once.
        const QMap<QString, QString> listed = etags(m.collection);
        QCOMPARE(listed.size(), 4);
        QVERIFY(listed.contains(u"e1"_s + ext));
        QVERIFY(serverBody(m, u"new-one"_s + ext).contains(marker(book, "Safe name")));
        // A set of texts, so 2 at the end means that both were found and not one of them twice.
        QSet<QByteArray> found;
        for (const QString &name : listed.keys()) {
            const QByteArray body = serverBody(m, name);
            for (const QByteArray text : { "Unsafe name", "Long name" }) {
                if (body.contains(marker(book, text))) {
                    QVERIFY2(uuidName.match(name).hasMatch(), qPrintable(name));
                    found.insert(text);
                }
            }
            // The last two texts are searched without marker(): an item of the other kind holds
            // its text in another property, so a search for this kind's would pass without
            // looking.
            QVERIFY2(!body.contains(marker(book, "Hidden"))
                    && !body.contains(marker(book, "Not an item file")) && !body.contains("Other kind")
                    && !body.contains("Linked"),
                qPrintable(name));
        }
        QCOMPARE(found.size(), 2);

        // Here: the same files under the same names, as they were written, no copies.
        QCOMPARE(itemFiles(m.folder()), files);
        for (auto it = written.cbegin(); it != written.cend(); ++it)
            QVERIFY2(readFile(m.file(it.key())) == it.value(), qPrintable(it.key()));
        // The tool must not replace the link with a file of its own, nor touch the folder.
        QVERIFY(QFileInfo(m.file(u"link"_s + ext)).isSymLink());
        QVERIFY(QFileInfo(m.file(u"folder"_s + ext)).isDir());

        expectIdle(m);
    }

    // A new file whose name is not UTF-8 (written on a Latin-1 system): the
    // state, which keeps names as text, could not tell it again next time,
    // so it would go up once per run. It is not sent, is named, and stays as
    // it is: a run that skips it says so every time.
    void undecodableName()
    {
        if (!m_radicale.dav) {
            if (inCi())
                QFAIL("Radicale is needed in CI");
            QSKIP("Radicale is not installed");
        }
        Mirror m;
        QVERIFY2(prepare(&m_radicale, u"latin"_s, false, { u"e1"_s }, &m), qPrintable(m.why));
        // The byte E9 is an accented e in Latin-1 but no valid UTF-8 before a dot. The path is
        // built from bytes, since a QString could not hold this name and give it back.
        const QByteArray path = QFile::encodeName(m.folder()) + "/caf\xe9.ics";
        const QByteArray event = QuenorTest::icsEvent("latin1", "Named in Latin-1");
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        QVERIFY(fd >= 0);
        // QTemporaryDir cannot remove a name it cannot decode.
        const auto removed = qScopeGuard([&] {
            ::unlink(path.constData());
        });
        QCOMPARE(::write(fd, event.constData(), size_t(event.size())), ssize_t(event.size()));
        ::close(fd);
        const QMap<QString, QByteArray> there = serverState(m);

        // The second run shows that the file was neither recorded as sent nor forgotten: it is
        // reported again with exit status 2.
        for (int run = 0; run < 2; ++run) {
            const ToolResult result = sync(m);
            QVERIFY2(result.exitCode == 2, qPrintable(result.all()));
            // The name is searched only up to "caf", because the byte after it has no certain form
            // as text.
            QVERIFY2(!errLineWith(result, { m.folderName + u"/caf"_s, u"not sent"_s }).isEmpty(),
                qPrintable(result.all()));
            QCOMPARE(differences(there, serverState(m)), QString());
            // The buffer is one byte longer than the event, so a file that has grown would read
            // longer and fail the comparison instead of being cut to the right length.
            QByteArray kept(event.size() + 1, '\0');
            const int in = ::open(path.constData(), O_RDONLY);
            QVERIFY(in >= 0);
            kept.resize(::read(in, kept.data(), size_t(kept.size())));
            ::close(in);
            QCOMPARE(kept, event);
        }
    }

    // A new file here and a new item on the server under the same name:
    // neither replaces the other, on either side.
    void sameNameBothSides_data()
    {
        bothServers();
    }
    void sameNameBothSides()
    {
        NEED_SERVER(server);
        Mirror m;
        QVERIFY2(prepare(server, u"same"_s, false, { u"e1"_s }, &m), qPrintable(m.why));
        // The two items have different UIDs. They share nothing but the name, so this is no
        // conflict and the run ends with exit status 0.
        const QByteArray mine = QuenorTest::icsEvent("mine", "Made here");
        QVERIFY(writeFile(m.file(u"x.ics"_s), mine));
        QCOMPARE(serverPut(m, u"x.ics"_s, QuenorTest::icsEvent("theirs", "Made on the server")) / 100, 2);
        const QString theirs = etags(m.collection).value(u"x.ics"_s);

        const ToolResult run = sync(m);
        QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
        const QMap<QString, QString> listed = etags(m.collection);
        // The three are e1, the server's x.ics and the local file under a UUID.
        QCOMPARE(listed.size(), 3);
        // The same etag as before the run shows that the server's item was not overwritten.
        QCOMPARE(listed.value(u"x.ics"_s), theirs);
        bool uploaded = false;
        for (const QString &name : listed.keys()) {
            if (serverBody(m, name).contains("SUMMARY:Made here")) {
                QVERIFY2(uuidName.match(name).hasMatch(), qPrintable(name));
                uploaded = true;
            }
        }
        QVERIFY2(uploaded, qPrintable(describe(writes(*server))));
        QCOMPARE(readFile(m.file(u"x.ics"_s)), mine);
        const QStringList files = itemFiles(m.folder());
        QCOMPARE(files.size(), 3);
        bool downloaded = false;
        for (const QString &file : files) {
            // The server's item must get a file name of its own, as x.ics is taken here by another
            // item.
            if (file != "x.ics"_L1 && readFile(m.file(file)).contains("SUMMARY:Made on the server"))
                downloaded = true;
        }
        QVERIFY2(downloaded, qPrintable(files.join(u", "_s)));

        expectIdle(m);
    }

    // A new file with the UID of another item: both servers refuse it
    // (Radicale with 409, Xandikos with a 207 that holds a 412). It stays
    // here as it is, is not taken for sent, and the run says so.
    void duplicateUid_data()
    {
        bothServers();
    }
    void duplicateUid()
    {
        NEED_SERVER(server);
        Mirror m;
        QVERIFY2(prepare(server, u"dupuid"_s, false, { u"e1"_s }, &m), qPrintable(m.why));
        const QByteArray copy = QuenorTest::icsEvent("e1", "A copy with the same UID");
        QVERIFY(writeFile(m.file(u"copy.ics"_s), copy));
        const QMap<QString, QByteArray> there = serverState(m);

        // Twice, because a tool that took the refused file for sent would stay silent the second
        // time.
        for (int run = 0; run < 2; ++run) {
            const ToolResult result = sync(m);
            QVERIFY2(result.exitCode == 2, qPrintable(result.all()));
            QVERIFY2(result.err.contains("copy.ics"), qPrintable(result.all()));
            QVERIFY2(
                lineOf(result, m.folderName).contains(u"on the server 0 new"_s), qPrintable(result.all()));
            QCOMPARE(differences(there, serverState(m)), QString());
            QCOMPARE(readFile(m.file(u"copy.ics"_s)), copy);
            QCOMPARE(itemFiles(m.folder()), QStringList({ u"copy.ics"_s, u"e1.ics"_s }));
        }
    }

    // Writes the server refuses change nothing here and are not taken for
    // done: the next run sends them again.
    void failedUploads_data()
    {
        bothServers();
    }
    void failedUploads()
    {
        NEED_SERVER(server);
        Mirror m;
        QVERIFY2(prepare(server, u"fail"_s, false, { u"e1"_s, u"e2"_s, u"e3"_s }, &m), qPrintable(m.why));
        // One change of each kind that leads to a write: an edit, a new file and a deletion.
        const QByteArray e1 = QuenorTest::icsEvent("e1", "Changed here");
        const QByteArray n1 = QuenorTest::icsEvent("n1", "New here");
        QVERIFY(writeFile(m.file(u"e1.ics"_s), e1));
        QVERIFY(writeFile(m.file(u"n1.ics"_s), n1));
        QVERIFY(QFile::remove(m.file(u"e2.ics"_s)));
        const QMap<QString, QByteArray> there = serverState(m);
        // Only the methods that write fail. Listing and reading still work, so the tool gets as
        // far as sending.
        QVERIFY(writeFile(server->rules,
            R"([{"method": "PUT", "fault": "status503"}, {"method": "DELETE", "fault": "status503"}])"));

        const ToolResult failed = sync(m);
        QVERIFY2(failed.exitCode == 2, qPrintable(failed.all()));
        // The line counts what the server accepted, not what was tried.
        QVERIFY2(lineOf(failed, m.folderName).contains(u"on the server 0 new, 0 changed, 0 deleted"_s),
            qPrintable(failed.all()));
        QCOMPARE(differences(there, serverState(m)), QString());
        QCOMPARE(readFile(m.file(u"e1.ics"_s)), e1);
        QCOMPARE(readFile(m.file(u"n1.ics"_s)), n1);

        QVERIFY(writeFile(server->rules, "[]"));
        // The new file, the edit and the deletion must all be found again, so the failed run
        // cannot have recorded any of them as done.
        const ToolResult again = sync(m);
        QVERIFY2(again.exitCode == 0, qPrintable(again.all()));
        QCOMPARE(lineOf(again, m.folderName),
            u"0 new, 0 changed, 0 deleted; on the server 1 new, 1 changed, 1 deleted"_s);
        QCOMPARE(etags(m.collection).keys(), QStringList({ u"e1.ics"_s, u"e3.ics"_s, u"n1.ics"_s }));
        QVERIFY(serverBody(m, u"e1.ics"_s).contains("SUMMARY:Changed here"));
        QCOMPARE(readFile(m.file(u"e1.ics"_s)), e1);
        QCOMPARE(readFile(m.file(u"n1.ics"_s)), n1);

        expectIdle(m);
    }

    // Local deletions are deleted on the server with If-Match; one that is
    // gone there already counts as deleted too.
    void localDeletion_data()
    {
        bothServers();
    }
    void localDeletion()
    {
        NEED_SERVER(server);
        Mirror m;
        QVERIFY2(prepare(server, u"del"_s, false, { u"e1"_s, u"e2"_s, u"e3"_s }, &m), qPrintable(m.why));
        const QString recorded = etags(m.collection).value(u"e1.ics"_s);
        QVERIFY(QFile::remove(m.file(u"e1.ics"_s)));
        QVERIFY(QFile::remove(m.file(u"e2.ics"_s)));
        // e2 is now gone on both sides, e1 only here. e3 stays, since a collection whose files are
        // all gone would set off the deletion guard.
        QCOMPARE(serverDelete(m, u"e2.ics"_s) / 100, 2);

        const ToolResult run = sync(m);
        QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
        QVERIFY2(closingLine(run).endsWith(u"; 0 conflicts"_s), qPrintable(run.all()));
        QCOMPARE(lineOf(run, m.folderName),
            u"0 new, 0 changed, 0 deleted; on the server 0 new, 0 changed, 2 deleted"_s);
        bool deleted = false;
        // The loop leaves open how the tool deals with e2: it may send no DELETE for it, or one
        // that the server refuses. For e1 a successful one with the recorded etag is required.
        for (const Logged &request : writes(*server)) {
            QCOMPARE(request.method, u"DELETE"_s);
            if (request.path == m.path(u"e1.ics"_s)) {
                QCOMPARE(request.ifMatch, recorded);
                deleted = request.status / 100 == 2;
            }
        }
        QVERIFY2(deleted, qPrintable(describe(writes(*server))));
        QCOMPARE(etags(m.collection).keys(), QStringList { u"e3.ics"_s });
        QCOMPARE(itemFiles(m.folder()), QStringList { u"e3.ics"_s });

        expectIdle(m);
    }

    // Changed on both sides: the chosen side wins, the other's version is
    // kept under .conflicts/, exit status 3.
    void bothChanged_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("book");
        // An empty choice means that the option is left out, so the row tests the default.
        QTest::addColumn<QString>("choice");
        QTest::newRow("Radicale, default") << int(DavServerProcess::Radicale) << false << QString();
        QTest::newRow("Radicale, local") << int(DavServerProcess::Radicale) << false << u"local"_s;
        QTest::newRow("Xandikos, server") << int(DavServerProcess::Xandikos) << false << u"server"_s;
        QTest::newRow("Xandikos, local") << int(DavServerProcess::Xandikos) << false << u"local"_s;
        QTest::newRow("Radicale address book, local")
            << int(DavServerProcess::Radicale) << true << u"local"_s;
        QTest::newRow("Xandikos address book, default")
            << int(DavServerProcess::Xandikos) << true << QString();
    }
    void bothChanged()
    {
        NEED_SERVER(server);
        QFETCH(bool, book);
        QFETCH(QString, choice);
        Mirror m;
        QVERIFY2(prepare(server, u"both"_s, book, { u"e1"_s, u"e2"_s }, &m), qPrintable(m.why));
        const QString e1 = u"e1"_s + m.ext();
        const QString e2 = u"e2"_s + m.ext();
        const QByteArray local = item(book, "e1", "Changed here");
        QVERIFY(writeFile(m.file(e1), local));
        QCOMPARE(serverPut(m, e1, item(book, "e1", "Changed on the server")) / 100, 2);
        // Read after the change on the server. With --conflict local the tool has to send this
        // newer etag, not the one it recorded at the first sync.
        const QString serverEtag = etags(m.collection).value(e1);

        // Stamps have whole seconds: a copy made at 10:00:00.9 says 10:00:00 and would seem older
        // than the start of the run. The second on either side allows for that.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        const ToolResult run
            = sync(m, choice.isEmpty() ? QStringList() : QStringList { u"--conflict"_s, choice });
        const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
        QVERIFY2(run.exitCode == 3, qPrintable(run.all()));

        const QStringList copies = conflictCopies(m);
        QCOMPARE(copies.size(), 1);
        const QDateTime stamp = stampOf(copies.first(), u"e1"_s, m.ext());
        QVERIFY2(stamp.isValid() && stamp >= before && stamp <= after, qPrintable(copies.first()));
        QVERIFY2(!errLineWith(run, { u"conflict"_s, m.folderName + u'/' + e1, copies.first() }).isEmpty(),
            qPrintable(run.all()));
        QVERIFY2(lineOf(run, m.folderName).contains(u", 1 conflict"_s), qPrintable(run.all()));
        QVERIFY2(closingLine(run).endsWith(u"; 1 conflict"_s), qPrintable(run.all()));

        const QByteArray copy = readFile(conflictCopy(m, copies.first()));
        const QByteArray mirrored = readFile(m.file(e1));
        const QByteArray onServer = serverBody(m, e1);
        // Covers "server" and the default alike: the server's item is untouched, and the local
        // version exists only as a copy.
        if (choice != "local"_L1) {
            QCOMPARE(copy, local);
            QVERIFY2(mirrored.contains(marker(book, "Changed on the server")), mirrored.constData());
            QVERIFY2(onServer.contains(marker(book, "Changed on the server")), onServer.constData());
            QCOMPARE(etags(m.collection).value(e1), serverEtag);
            // An attempt that the server refused is allowed, as its precondition protected the
            // item. One that succeeded is not.
            for (const Logged &request : writes(*server))
                QVERIFY2(request.status / 100 != 2, qPrintable(describe(writes(*server))));
        } else {
            QVERIFY2(copy.contains(marker(book, "Changed on the server")), copy.constData());
            QVERIFY2(onServer.contains(marker(book, "Changed here")), onServer.constData());
            QVERIFY2(mirrored.contains(marker(book, "Changed here")), mirrored.constData());
            bool overwritten = false;
            for (const Logged &request : writes(*server)) {
                // The local version may replace the server's only with the etag of the version
                // that was copied. A further change in between would then be refused and not lost.
                if (request.method == "PUT"_L1 && request.path == m.path(e1) && request.status / 100 == 2)
                    overwritten = request.ifMatch == serverEtag;
            }
            QVERIFY2(overwritten, qPrintable(describe(writes(*server))));
        }
        QVERIFY(serverBody(m, e2).contains(marker(book, "Item e2")));
        QCOMPARE(itemFiles(m.folder()), QStringList({ e1, e2 }));

        // The copy is no item of any collection: the next run leaves it be.
        expectIdle(m);
        QCOMPARE(conflictCopies(m), copies);
    }

    // The stamp a conflict copy would get is taken: the copy gets -2 (or
    // more), nothing already in .conflicts/ is replaced. And --json names
    // the copy.
    void conflictCopyNameTaken()
    {
        if (!m_radicale.dav) {
            if (inCi())
                QFAIL("Radicale is needed in CI");
            QSKIP("Radicale is not installed");
        }
        Mirror m;
        QVERIFY2(prepare(&m_radicale, u"taken"_s, false, { u"e1"_s }, &m), qPrintable(m.why));
        const QByteArray local = QuenorTest::icsEvent("e1", "Changed here");
        QVERIFY(writeFile(m.file(u"e1.ics"_s), local));
        QCOMPARE(serverPut(m, u"e1.ics"_s, QuenorTest::icsEvent("e1", "Changed on the server")) / 100, 2);
        QVERIFY(QDir().mkpath(conflictCopy(m, QString())));
        // Every second the run may take.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        QMap<QString, QByteArray> earlier;
        // Takes 22 names, from one second before now to 20 seconds after. At 10:00:05 these are
        // the stamps from 10:00:04 to 10:00:25, so whenever the run makes its copy in that time,
        // the plain name exists.
        for (int s = -1; s <= 20; ++s) {
            const QString name = u"e1.%1.ics"_s.arg(stampText(now.addSecs(s)));
            earlier.insert(name, "an earlier copy " + name.toUtf8());
            QVERIFY(writeFile(conflictCopy(m, name), earlier.value(name)));
        }

        const ToolResult run = sync(m, { u"--json"_s });
        QVERIFY2(run.exitCode == 3, qPrintable(run.all()));
        QStringList added = conflictCopies(m);
        // Each earlier copy must still have its own text. Once they are taken out of the list,
        // only what this run added is left.
        for (const QString &name : earlier.keys()) {
            QVERIFY2(readFile(conflictCopy(m, name)) == earlier.value(name), qPrintable(name));
            added.removeAll(name);
        }
        QCOMPARE(added.size(), 1);
        // stampOf() gives 1 for a name without a number, so 2 or more proves that the tool avoided
        // the names already taken.
        int suffix = 0;
        QVERIFY2(stampOf(added.first(), u"e1"_s, u".ics"_s, &suffix).isValid() && suffix >= 2,
            qPrintable(added.first()));
        QCOMPARE(readFile(conflictCopy(m, added.first())), local);

        const QJsonObject doc = QJsonDocument::fromJson(run.out).object();
        QCOMPARE(doc.value(u"mode"_s).toString(), u"two-way"_s);
        // Compared as a JSON value, because toBool() would also return false if the key were
        // missing.
        QCOMPARE(doc.value(u"dryRun"_s), QJsonValue(false));
        QCOMPARE(doc.value(u"conflicts"_s).toInt(), 1);
        bool listed = false;
        for (const QJsonValue &c : doc.value(u"collections"_s).toArray()) {
            const QJsonObject collection = c.toObject();
            if (collection.value(u"folder"_s).toString() != m.folderName)
                continue;
            QCOMPARE(collection.value(u"conflicts"_s).toInt(), 1);
            // The path is relative to the mirror's root and has the collection's folder in it.
            QCOMPARE(collection.value(u"conflictCopies"_s).toArray(),
                QJsonArray { u".conflicts/%1/%2"_s.arg(m.folderName, added.first()) });
            listed = true;
        }
        // Without this the loop would pass just as well if the collection were not in the output
        // at all.
        QVERIFY2(listed, run.out.constData());
    }

    // An item sent under a UUID keeps its file's name here, in a conflict
    // too: the copy is named after the file, and no second file appears.
    void conflictKeepsLocalName()
    {
        if (!m_radicale.dav) {
            if (inCi())
                QFAIL("Radicale is needed in CI");
            QSKIP("Radicale is not installed");
        }
        Mirror m;
        // Starts with an empty collection, so the one href found after the sync must be that of
        // the new file.
        QVERIFY2(prepare(&m_radicale, u"localname"_s, false, {}, &m), qPrintable(m.why));
        const QString name = u"Team meeting \u00fc.ics"_s;
        QVERIFY(writeFile(m.file(name), QuenorTest::icsEvent("u1", "Made here")));
        const ToolResult sent = sync(m);
        QVERIFY2(sent.exitCode == 0, qPrintable(sent.all()));
        const QStringList hrefs = etags(m.collection).keys();
        QCOMPARE(hrefs.size(), 1);
        QVERIFY2(uuidName.match(hrefs.first()).hasMatch(), qPrintable(hrefs.first()));

        const QByteArray local = QuenorTest::icsEvent("u1", "Changed here");
        QVERIFY(writeFile(m.file(name), local));
        // The other client changes the item under its UUID, which is the only name the server
        // knows.
        QCOMPARE(serverPut(m, hrefs.first(), QuenorTest::icsEvent("u1", "Changed on the server")) / 100, 2);
        const ToolResult run = sync(m);
        QVERIFY2(run.exitCode == 3, qPrintable(run.all()));
        QVERIFY2(!errLineWith(run, { u"conflict"_s, m.folderName + u'/' + name }).isEmpty(),
            qPrintable(run.all()));
        const QStringList copies = conflictCopies(m);
        QCOMPARE(copies.size(), 1);
        QVERIFY2(stampOf(copies.first(), u"Team meeting \u00fc"_s, u".ics"_s).isValid(),
            qPrintable(copies.first()));
        QCOMPARE(readFile(conflictCopy(m, copies.first())), local);
        // The server's version goes into the file with its old name. A file named after the UUID
        // would be a second copy of the same event.
        QCOMPARE(itemFiles(m.folder()), QStringList { name });
        QVERIFY(readFile(m.file(name)).contains("SUMMARY:Changed on the server"));

        expectIdle(m);
    }

    // A collection removed on the server takes only what the tool wrote
    // and nobody changed: a new file and an edited one stay, nothing is sent.
    void collectionGone()
    {
        if (!m_radicale.dav) {
            if (inCi())
                QFAIL("Radicale is needed in CI");
            QSKIP("Radicale is not installed");
        }
        Mirror m;
        QVERIFY2(prepare(&m_radicale, u"gone"_s, false, { u"e1"_s, u"e2"_s }, &m), qPrintable(m.why));
        const QByteArray e1 = QuenorTest::icsEvent("e1", "Changed here");
        const QByteArray n1 = QuenorTest::icsEvent("n1", "New here");
        QVERIFY(writeFile(m.file(u"e1.ics"_s), e1));
        QVERIFY(writeFile(m.file(u"n1.ics"_s), n1));
        // Goes directly to the server, as if another client had removed the whole calendar.
        QCOMPARE(rawRequest("DELETE", m.collection).status / 100, 2);

        for (int run = 0; run < 2; ++run) {
            const ToolResult result = sync(m);
            // Only the first run has to name the edited file. What matters in both is that it
            // stays and that nothing is sent.
            if (run == 0)
                QVERIFY2(result.err.contains("e1.ics"), qPrintable(result.all()));
            QVERIFY2(writes(*m.server).isEmpty(), qPrintable(describe(writes(*m.server))));
            QCOMPARE(readFile(m.file(u"e1.ics"_s)), e1);
            QCOMPARE(readFile(m.file(u"n1.ics"_s)), n1);
            // The tool wrote e2 and nobody changed it, so it goes with its collection.
            QVERIFY(!QFile::exists(m.file(u"e2.ics"_s)));
        }
        // Shows that the tool did not create the collection again in order to save the local files
        // there.
        QCOMPARE(rawRequest("PROPFIND", m.collection, QByteArray(), { { "Depth", "0" } }).status, 404);
    }

    // Deleted here, changed on the server: by default the server's version
    // comes back; with --conflict local it is deleted there and kept under
    // .conflicts/.
    void deletedHereChangedThere_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("choice");
        QTest::newRow("Radicale, default") << int(DavServerProcess::Radicale) << QString();
        QTest::newRow("Radicale, local") << int(DavServerProcess::Radicale) << u"local"_s;
        QTest::newRow("Xandikos, default") << int(DavServerProcess::Xandikos) << QString();
        QTest::newRow("Xandikos, local") << int(DavServerProcess::Xandikos) << u"local"_s;
    }
    void deletedHereChangedThere()
    {
        NEED_SERVER(server);
        QFETCH(QString, choice);
        Mirror m;
        QVERIFY2(prepare(server, u"delchg"_s, false, { u"e1"_s, u"e2"_s }, &m), qPrintable(m.why));
        QVERIFY(QFile::remove(m.file(u"e1.ics"_s)));
        QCOMPARE(serverPut(m, u"e1.ics"_s, QuenorTest::icsEvent("e1", "Changed on the server")) / 100, 2);
        // The etag of the version changed there. The tool has never recorded it, so it must learn
        // it during this run before it can delete with it.
        const QString serverEtag = etags(m.collection).value(u"e1.ics"_s);

        const ToolResult run
            = sync(m, choice.isEmpty() ? QStringList() : QStringList { u"--conflict"_s, choice });
        QVERIFY2(run.exitCode == 3, qPrintable(run.all()));
        QVERIFY2(!errLineWith(run, { u"conflict"_s, m.folderName + u"/e1.ics"_s }).isEmpty(),
            qPrintable(run.all()));
        QVERIFY2(lineOf(run, m.folderName).contains(u", 1 conflict"_s), qPrintable(run.all()));
        // By default the deletion here is undone and the server's item stays as it is, with the
        // same etag.
        if (choice.isEmpty()) {
            QVERIFY2(readFile(m.file(u"e1.ics"_s)).contains("SUMMARY:Changed on the server"),
                qPrintable(run.all()));
            QCOMPARE(etags(m.collection).value(u"e1.ics"_s), serverEtag);
        } else {
            QVERIFY(!QFile::exists(m.file(u"e1.ics"_s)));
            QVERIFY2(!etags(m.collection).contains(u"e1.ics"_s), qPrintable(describe(writes(*server))));
            const QStringList copies = conflictCopies(m);
            QCOMPARE(copies.size(), 1);
            QVERIFY2(stampOf(copies.first(), u"e1"_s, u".ics"_s).isValid(), qPrintable(copies.first()));
            QVERIFY(readFile(conflictCopy(m, copies.first())).contains("SUMMARY:Changed on the server"));
            QVERIFY2(!errLineWith(run, { u"conflict"_s, copies.first() }).isEmpty(), qPrintable(run.all()));
            // The deletion must carry the etag of the version that was kept as a copy, so that a
            // still newer one could not be lost.
            bool deleted = false;
            for (const Logged &request : writes(*server)) {
                if (request.method == "DELETE"_L1 && request.status / 100 == 2)
                    deleted = request.ifMatch == serverEtag;
            }
            QVERIFY2(deleted, qPrintable(describe(writes(*server))));
        }
        QVERIFY(serverBody(m, u"e2.ics"_s).contains("SUMMARY:Item e2"));

        expectIdle(m);
    }

    // Deleted on the server, changed here: the local version goes up again
    // as a new item under the same name, and the run says so.
    void deletedThereChangedHere_data()
    {
        bothServers();
    }
    void deletedThereChangedHere()
    {
        NEED_SERVER(server);
        Mirror m;
        QVERIFY2(prepare(server, u"chgdel"_s, false, { u"e1"_s, u"e2"_s }, &m), qPrintable(m.why));
        const QByteArray local = QuenorTest::icsEvent("e1", "Changed here");
        QVERIFY(writeFile(m.file(u"e1.ics"_s), local));
        QCOMPARE(serverDelete(m, u"e1.ics"_s) / 100, 2);

        // Not counted as a conflict: only one version is left, nothing needs a copy, and the exit
        // status is 0.
        const ToolResult run = sync(m);
        QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
        QVERIFY2(
            !errLineWith(run, { u"deleted on the server"_s, u"uploaded again"_s, u"e1.ics"_s }).isEmpty(),
            qPrintable(run.all()));
        QVERIFY2(lineOf(run, m.folderName).endsWith(u"; on the server 1 new, 0 changed, 0 deleted"_s),
            qPrintable(run.all()));
        bool uploaded = false;
        for (const Logged &request : writes(*server)) {
            // The old etag no longer belongs to anything on the server, so If-Match would fail.
            // The item goes up as a new one and counts as such in the summary.
            if (request.method == "PUT"_L1 && request.path == m.path(u"e1.ics"_s)
                && request.status / 100 == 2)
                uploaded = request.ifNoneMatch == "*"_L1;
        }
        QVERIFY2(uploaded, qPrintable(describe(writes(*server))));
        QVERIFY(serverBody(m, u"e1.ics"_s).contains("SUMMARY:Changed here"));
        QCOMPARE(readFile(m.file(u"e1.ics"_s)), local);

        expectIdle(m);
    }

    // What is not one item the collection takes stays on disk as it is and
    // is not uploaded; exit status 2, the file named; the rest goes on.
    void refusedFiles_data()
    {
        bothServers();
    }
    void refusedFiles()
    {
        NEED_SERVER(server);
        Mirror m;
        QVERIFY2(prepare(server, u"refuse"_s, false, { u"e1"_s, u"e2"_s }, &m, "VEVENT"), qPrintable(m.why));
        // Xandikos 0.2.8 takes every component whatever MKCALENDAR asked
        // for: there the VTODO is an item like any other.
        const QuenorTest::RawResponse set = rawRequest("PROPFIND", m.collection,
            R"(<?xml version="1.0"?><d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
            R"(<d:prop><c:supported-calendar-component-set/></d:prop></d:propfind>)",
            { { "Depth", "0" }, xmlType.first() });
        QCOMPARE(set.status, 207);
        const bool eventsOnly = !set.body.contains("VTODO");
        // Ties the answer to what is known of each server. If one of them changes, the test stops
        // here and does not quietly check the wrong case.
        QCOMPARE(eventsOnly, server->dav->kind() != DavServerProcess::Xandikos);

        const QByteArray todo
            = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quenor//tests//EN\r\nBEGIN:VTODO\r\n"
              "UID:t1\r\nDTSTAMP:20250101T090000Z\r\nSUMMARY:A task\r\nEND:VTODO\r\n"
              "END:VCALENDAR\r\n";
        // Four files with something wrong or unusual, and a good one that must go up despite them.
        // e2.ics matters most: it replaces a known item with half an event, and sending it would
        // spoil the intact version on the server.
        const QMap<QString, QByteArray> files {
            { u"garbage.ics"_s, "This is not a calendar.\n" },
            { u"empty.ics"_s, QByteArray() }, // an editor's new file
            { u"e2.ics"_s, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:e2\r\n" }, // cut short
            { u"todo.ics"_s, todo },
            { u"good.ics"_s, QuenorTest::icsEvent("g1", "Good one") },
        };
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QVERIFY(writeFile(m.file(it.key()), it.value()));
        // And a conflict: a failure outranks it in the exit status.
        QVERIFY(writeFile(m.file(u"e1.ics"_s), QuenorTest::icsEvent("e1", "Changed here")));
        QCOMPARE(serverPut(m, u"e1.ics"_s, QuenorTest::icsEvent("e1", "Changed on the server")) / 100, 2);
        const QMap<QString, QString> before = etags(m.collection);

        // --dry-run already tells.
        const QMap<QString, QByteArray> here = snapshot(m.dir);
        const QMap<QString, QByteArray> there = serverState(m);
        const ToolResult dry = sync(m, { u"--dry-run"_s });
        // The conflict on e1 alone would leave a dry run at 0, as dryRun() shows, so the 2 comes
        // from the refused files.
        QVERIFY2(dry.exitCode == 2, qPrintable(dry.all()));
        QVERIFY2(dry.err.contains("garbage.ics"), dry.err.constData());
        QCOMPARE(differences(here, snapshot(m.dir)), QString());
        QCOMPARE(differences(there, serverState(m)), QString());

        // The second run must name the same files again, and must not make a second copy for the
        // conflict that the first one settled.
        for (int run = 0; run < 2; ++run) {
            const ToolResult result = sync(m);
            QVERIFY2(result.exitCode == 2, qPrintable(result.all()));
            QVERIFY(readFile(m.file(u"e1.ics"_s)).contains("SUMMARY:Changed on the server"));
            QCOMPARE(conflictCopies(m).size(), 1);
            QVERIFY2(result.err.contains("garbage.ics"), result.err.constData());
            QVERIFY2(result.err.contains("empty.ics"), result.err.constData());
            QVERIFY2(result.err.contains("e2.ics"), result.err.constData());
            // The task is refused, and therefore named, only where the collection takes nothing
            // but events.
            QCOMPARE(result.err.contains("todo.ics"), eventsOnly);
            for (const Logged &request : writes(*server)) {
                QVERIFY2(request.path != m.path(u"garbage.ics"_s) && request.path != m.path(u"e2.ics"_s)
                        && request.path != m.path(u"empty.ics"_s)
                        && (!eventsOnly || request.path != m.path(u"todo.ics"_s)),
                    qPrintable(describe(writes(*server))));
            }
            QStringList expected { u"e1.ics"_s, u"e2.ics"_s, u"good.ics"_s };
            if (!eventsOnly)
                expected << u"todo.ics"_s;
            expected.sort();
            const QMap<QString, QString> listed = etags(m.collection);
            QCOMPARE(listed.keys(), expected);
            // e1 keeps its etag because the server's version won the conflict, e2 because the
            // cut-off file was never sent.
            QCOMPARE(listed.value(u"e1.ics"_s), before.value(u"e1.ics"_s));
            QCOMPARE(listed.value(u"e2.ics"_s), before.value(u"e2.ics"_s));
            QVERIFY(serverBody(m, u"good.ics"_s).contains("SUMMARY:Good one"));
            // The refused files stay byte for byte as the user left them, even the broken e2.ics,
            // which the tool could have fetched anew.
            for (auto it = files.cbegin(); it != files.cend(); ++it)
                QVERIFY2(readFile(m.file(it.key())) == it.value(), qPrintable(it.key()));
            QCOMPARE(itemFiles(m.folder()),
                QStringList({ u"e1.ics"_s, u"e2.ics"_s, u"empty.ics"_s, u"garbage.ics"_s, u"good.ics"_s,
                    u"todo.ics"_s }));
        }
    }

    // Every file of a collection gone here deletes nothing without
    // --force-delete.
    void deletionGuard_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("wholeFolder");
        QTest::newRow("Radicale, files") << int(DavServerProcess::Radicale) << false;
        QTest::newRow("Radicale, folder") << int(DavServerProcess::Radicale) << true;
        QTest::newRow("Xandikos, files") << int(DavServerProcess::Xandikos) << false;
    }
    void deletionGuard()
    {
        NEED_SERVER(server);
        QFETCH(bool, wholeFolder);
        Mirror m;
        QVERIFY2(prepare(server, u"guard"_s, false, { u"e1"_s, u"e2"_s }, &m), qPrintable(m.why));
        const QMap<QString, QString> before = etags(m.collection);
        // Both ways look the same to a tool that lists files: no item is left. A folder that was
        // lost or not mounted must not empty the calendar on the server.
        if (wholeFolder) {
            QVERIFY(QDir(m.folder()).removeRecursively());
        } else {
            QVERIFY(QFile::remove(m.file(u"e1.ics"_s)));
            QVERIFY(QFile::remove(m.file(u"e2.ics"_s)));
        }

        const ToolResult guarded = sync(m);
        QVERIFY2(guarded.exitCode == 2, qPrintable(guarded.all()));
        QVERIFY2(guarded.err.contains("--force-delete"), guarded.err.constData());
        QVERIFY2(writes(*server).isEmpty(), qPrintable(describe(writes(*server))));
        QCOMPARE(etags(m.collection), before);
        // The guard does not bring the files back either. The choice is left to the user, and the
        // next run finds the same situation.
        QCOMPARE(itemFiles(m.folder()), QStringList());

        // Deletes both items, so the guarded run must have kept its record of them. Had it dropped
        // them, they would now be downloaded as new.
        const ToolResult forced = sync(m, { u"--force-delete"_s });
        QVERIFY2(forced.exitCode == 0, qPrintable(forced.all()));
        // The extra parentheses keep the comma in the type from splitting the macro's arguments.
        QCOMPARE(etags(m.collection), (QMap<QString, QString>()));
        QCOMPARE(lineOf(forced, m.folderName),
            u"0 new, 0 changed, 0 deleted; on the server 0 new, 0 changed, 2 deleted"_s);
        QCOMPARE(itemFiles(m.folder()), QStringList());

        expectIdle(m);
    }

    // --dry-run tells every change it would make in each direction and makes none.
    void dryRun_data()
    {
        bothServers();
    }
    void dryRun()
    {
        NEED_SERVER(server);
        Mirror m;
        QVERIFY2(prepare(server, u"dry"_s, false, { u"e1"_s, u"e2"_s, u"e3"_s, u"e4"_s, u"e6"_s }, &m),
            qPrintable(m.why));
        // Each item stands for one case: e1 edited, n1 added and e2 deleted here; e3 changed, e4
        // deleted and e5 added on the server; e6 changed on both sides.
        QVERIFY(writeFile(m.file(u"e1.ics"_s), QuenorTest::icsEvent("e1", "Changed here")));
        QVERIFY(writeFile(m.file(u"n1.ics"_s), QuenorTest::icsEvent("n1", "New here")));
        QVERIFY(QFile::remove(m.file(u"e2.ics"_s)));
        QCOMPARE(serverPut(m, u"e3.ics"_s, QuenorTest::icsEvent("e3", "Changed on the server")) / 100, 2);
        QCOMPARE(serverDelete(m, u"e4.ics"_s) / 100, 2);
        QCOMPARE(serverPut(m, u"e5.ics"_s, QuenorTest::icsEvent("e5", "New on the server")) / 100, 2);
        QVERIFY(writeFile(m.file(u"e6.ics"_s), QuenorTest::icsEvent("e6", "Changed here")));
        QCOMPARE(serverPut(m, u"e6.ics"_s, QuenorTest::icsEvent("e6", "Changed on the server")) / 100, 2);
        const QMap<QString, QByteArray> here = snapshot(m.dir);
        const QMap<QString, QByteArray> there = serverState(m);

        const ToolResult dry = sync(m, { u"--dry-run"_s });
        // A dry run ends with 0 even though it foresees a conflict. The real run below returns 3
        // for the same situation.
        QVERIFY2(dry.exitCode == 0, qPrintable(dry.all()));
        const QString f = m.folderName;
        // Each planned change once, and nothing else.
        QStringList planned;
        // Only the lines that start with "would" are compared, and both lists are sorted, so the
        // order in which the tool prints its plan is free.
        for (const QString &line : QString::fromUtf8(dry.out).split(u'\n')) {
            if (line.startsWith(u"would "_s))
                planned << line;
        }
        planned.sort();
        QStringList expected;
        for (const QString &line : { u"would upload %1/e1.ics (changed)"_s, u"would upload %1/n1.ics (new)"_s,
                 u"would delete %1/e2.ics on the server"_s, u"would download %1/e3.ics (changed)"_s,
                 u"would delete %1/e4.ics here"_s, u"would download %1/e5.ics (new)"_s,
                 u"would keep both versions of %1/e6.ics (changed here and on the server)"_s })
            expected << line.arg(m.folderName);
        expected.sort();
        QCOMPARE(planned, expected);
        // The numbers are n1, e1 and e2, with e6 as the conflict. An item changed on both sides is
        // not counted as changed on the server as well.
        QVERIFY2(closingLine(dry).contains(u"; on the server 1 new, 1 changed, 1 deleted; 1 conflict"_s),
            qPrintable(dry.all()));
        QVERIFY2(writes(*server).isEmpty(), qPrintable(describe(writes(*server))));
        QCOMPARE(differences(here, snapshot(m.dir)), QString());
        QCOMPARE(differences(there, serverState(m)), QString());

        // A second dry run with the same numbers also shows that the first one recorded nothing.
        const ToolResult json = sync(m, { u"--dry-run"_s, u"--json"_s });
        QVERIFY2(json.exitCode == 0, qPrintable(json.all()));
        const QJsonObject doc = QJsonDocument::fromJson(json.out).object();
        QCOMPARE(doc.value(u"dryRun"_s), QJsonValue(true));
        QCOMPARE(doc.value(u"mode"_s).toString(), u"two-way"_s);
        QCOMPARE(doc.value(u"serverNew"_s).toInt(), 1);
        QCOMPARE(doc.value(u"serverChanged"_s).toInt(), 1);
        QCOMPARE(doc.value(u"serverDeleted"_s).toInt(), 1);
        QCOMPARE(doc.value(u"conflicts"_s).toInt(), 1);
        bool listed = false;
        for (const QJsonValue &c : doc.value(u"collections"_s).toArray()) {
            const QJsonObject collection = c.toObject();
            // The server's own collections are in the list too. They have no changes, so the
            // totals above equal the numbers of this one collection.
            if (collection.value(u"folder"_s).toString() != m.folderName)
                continue;
            QCOMPARE(collection.value(u"serverNew"_s).toInt(), 1);
            QCOMPARE(collection.value(u"serverChanged"_s).toInt(), 1);
            QCOMPARE(collection.value(u"serverDeleted"_s).toInt(), 1);
            QCOMPARE(collection.value(u"conflicts"_s).toInt(), 1);
            listed = true;
        }
        QVERIFY2(listed, json.out.constData());
        QVERIFY2(writes(*server).isEmpty(), qPrintable(describe(writes(*server))));
        QCOMPARE(differences(here, snapshot(m.dir)), QString());
        QCOMPARE(differences(there, serverState(m)), QString());

        // The plan was the run's.
        const ToolResult run = sync(m);
        // Now the conflict on e6 shows in the exit status, and the checks below go through the
        // seven cases again, this time with their effects.
        QVERIFY2(run.exitCode == 3, qPrintable(run.all()));
        QVERIFY(serverBody(m, u"e1.ics"_s).contains("SUMMARY:Changed here"));
        QVERIFY(serverBody(m, u"n1.ics"_s).contains("SUMMARY:New here"));
        QVERIFY(!etags(m.collection).contains(u"e2.ics"_s));
        QVERIFY(readFile(m.file(u"e3.ics"_s)).contains("SUMMARY:Changed on the server"));
        QVERIFY(!QFile::exists(m.file(u"e4.ics"_s)));
        QVERIFY(readFile(m.file(u"e5.ics"_s)).contains("SUMMARY:New on the server"));
        QVERIFY(readFile(m.file(u"e6.ics"_s)).contains("SUMMARY:Changed on the server"));
        QCOMPARE(conflictCopies(m).size(), 1);
    }

    // --read-only is today's one-way mirror, and the folder stays so until --two-way.
    void readOnly_data()
    {
        bothServers();
    }
    void readOnly()
    {
        NEED_SERVER(server);
        Mirror m;
        // The option is given to the first sync, so the folder starts its life as a one-way
        // mirror.
        QVERIFY2(prepare(server, u"ro"_s, false, { u"e1"_s, u"e2"_s, u"e3"_s }, &m, {}, { u"--read-only"_s }),
            qPrintable(m.why));
        const QByteArray e1 = QuenorTest::icsEvent("e1", "Changed here");
        const QByteArray e2 = QuenorTest::icsEvent("e2", "Changed here");
        const QByteArray n1 = QuenorTest::icsEvent("n1", "New here");
        QVERIFY(writeFile(m.file(u"e1.ics"_s), e1));
        QVERIFY(writeFile(m.file(u"e2.ics"_s), e2));
        QVERIFY(writeFile(m.file(u"n1.ics"_s), n1));
        QVERIFY(QFile::remove(m.file(u"e3.ics"_s)));
        QCOMPARE(serverPut(m, u"e2.ics"_s, QuenorTest::icsEvent("e2", "Changed on the server")) / 100, 2);
        const QMap<QString, QByteArray> there = serverState(m);

        // As today: nothing goes up, a file changed here and on the server is
        // left alone and reported, one deleted here comes back.
        for (const QStringList &flags : { QStringList(), QStringList { u"--read-only"_s } }) {
            const ToolResult run = sync(m, flags);
            // The status comes from e2, which changed on both sides and cannot be updated without
            // losing the local edit.
            QVERIFY2(run.exitCode == 2, qPrintable(run.all()));
            // A one-way run has no second half in its summary. The pattern below ends right after
            // the failed count for the same reason.
            QVERIFY2(!run.out.contains("on the server"), run.out.constData());
            QVERIFY2(
                QRegularExpression(
                    u"^\\d+ collections: \\d+ new, \\d+ changed, \\d+ deleted, \\d+ skipped, \\d+ failed$"_s)
                    .match(closingLine(run))
                    .hasMatch(),
                qPrintable(run.all()));
            QVERIFY2(!errLineWith(run, { u"e2.ics"_s, u"changed here"_s }).isEmpty(), qPrintable(run.all()));
            QVERIFY2(writes(*server).isEmpty(), qPrintable(describe(writes(*server))));
            QCOMPARE(differences(there, serverState(m)), QString());
            QCOMPARE(readFile(m.file(u"e1.ics"_s)), e1);
            QCOMPARE(readFile(m.file(u"e2.ics"_s)), e2);
            QCOMPARE(readFile(m.file(u"n1.ics"_s)), n1);
            // e3 was deleted once, before the loop. The first pass brings it back and the second
            // finds it in place.
            QVERIFY(readFile(m.file(u"e3.ics"_s)).contains("SUMMARY:Item e3"));
        }

        // --two-way with --dry-run tells what would go up, and records no
        // mode either: the next run without flags is still one-way.
        const QMap<QString, QByteArray> here = snapshot(m.dir);
        const ToolResult plan = sync(m, { u"--two-way"_s, u"--dry-run"_s });
        QVERIFY2(plan.exitCode == 0, qPrintable(plan.all()));
        QVERIFY2(plan.out.contains(QByteArray("would upload " + m.folderName.toUtf8() + "/n1.ics (new)")),
            plan.out.constData());
        QCOMPARE(differences(here, snapshot(m.dir)), QString());
        QCOMPARE(differences(there, serverState(m)), QString());
        // No option at all, as a user would run it next. Had the dry run recorded two-way mode,
        // this run would upload.
        const ToolResult stillOneWay = sync(m);
        QVERIFY2(!stillOneWay.out.contains("on the server"), stillOneWay.out.constData());
        QVERIFY2(writes(*server).isEmpty(), qPrintable(describe(writes(*server))));

        // --two-way: what waited goes up; e2, changed on both sides, is a conflict.
        const ToolResult twoWay = sync(m, { u"--two-way"_s });
        QVERIFY2(twoWay.exitCode == 3, qPrintable(twoWay.all()));
        QVERIFY2(twoWay.out.contains("on the server"), twoWay.out.constData());
        QVERIFY(serverBody(m, u"e1.ics"_s).contains("SUMMARY:Changed here"));
        QVERIFY(serverBody(m, u"n1.ics"_s).contains("SUMMARY:New here"));
        QVERIFY(serverBody(m, u"e2.ics"_s).contains("SUMMARY:Changed on the server"));
        QCOMPARE(conflictCopies(m).size(), 1);
        QCOMPARE(readFile(conflictCopy(m, conflictCopies(m).first())), e2);

        // And stays so.
        QVERIFY(writeFile(m.file(u"e1.ics"_s), QuenorTest::icsEvent("e1", "Changed again")));
        // Without options again: the upload shows that the real run with --two-way has changed the
        // recorded mode for good.
        const ToolResult later = sync(m);
        QVERIFY2(later.exitCode == 0, qPrintable(later.all()));
        QVERIFY(serverBody(m, u"e1.ics"_s).contains("SUMMARY:Changed again"));
    }

    // A run killed while uploading, run again: every file once on the
    // server, none twice, none copied here, no conflict with itself. Killed
    // between two uploads, or after the server stored one and before its
    // answer arrived; new files, or edits of every item.
    void killedRun_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("edits");
        QTest::addColumn<QByteArray>("rules");
        // The first rule makes the proxy wait before it passes a PUT on, the second makes it keep
        // back the answer after the server has stored the item. Times are in seconds.
        const QByteArray delay = R"([{"method": "PUT", "delay": 0.1}])";
        const QByteArray hold = R"([{"method": "PUT", "hold": 0.2}])";
        QTest::newRow("Radicale, new, between uploads") << int(DavServerProcess::Radicale) << false << delay;
        QTest::newRow("Radicale, new, before the answer") << int(DavServerProcess::Radicale) << false << hold;
        QTest::newRow("Radicale, edits, before the answer")
            << int(DavServerProcess::Radicale) << true << hold;
        QTest::newRow("Xandikos, edits, before the answer")
            << int(DavServerProcess::Xandikos) << true << hold;
    }
    void killedRun()
    {
        NEED_SERVER(server);
        QFETCH(bool, edits);
        QFETCH(QByteArray, rules);
        // Enough files that some are still waiting when the first has arrived. Sent one after
        // another, twenty uploads with 0.1 seconds each take about two seconds, while killWhen()
        // looks every few milliseconds.
        const int count = 20;
        QStringList names;
        QSet<QByteArray> uids;
        for (int i = 0; i < count; ++i) {
            // Padded to two digits, k00 to k19, so that the order in which the names are made is
            // also their sorted order, as the comparison with itemFiles() at the end needs.
            const QByteArray uid = "k" + QByteArray::number(i).rightJustified(2, '0');
            names << QString::fromLatin1(uid);
            uids.insert(uid);
        }
        Mirror m;
        // For edits the items exist on both sides first. For new files the collection starts
        // empty.
        QVERIFY2(prepare(server, u"kill"_s, false, edits ? names : QStringList(), &m), qPrintable(m.why));
        // With a line longer than servers keep (Radicale folds it): what
        // the server stored is the same item, not the same bytes.
        const QByteArray description
            = "DESCRIPTION:" + QByteArray("Agenda\\, minutes and a long list of people. ").repeated(4);
        // Changes the names in place: what is k00 here is k00.ics for the rest of the test.
        for (QString &name : names) {
            QVERIFY(writeFile(m.file(name + u".ics"_s),
                QuenorTest::icsEvent(name.toUtf8(), "Sent by a killed run")
                    .replace("END:VEVENT", QByteArray(description + "\r\nEND:VEVENT"))));
            name += u".ics"_s;
        }
        const QMap<QString, QString> before = etags(m.collection);
        // How many of the files the server has as they are here.
        const auto arrived = [&] {
            const QMap<QString, QString> now = etags(m.collection);
            int n = 0;
            // An etag other than before means that the server took the file. For a new item there
            // was none, and value() gives an empty string, which differs as well.
            for (auto it = now.cbegin(); it != now.cend(); ++it)
                n += before.value(it.key()) != it.value() ? 1 : 0;
            return n;
        };
        // The faults are set only now, so that they apply to the run that gets killed and not to
        // the preparation.
        QVERIFY(writeFile(server->rules, rules));

        QString why;
        QVERIFY2(killWhen(
                     m, {},
                     [&] {
                         return arrived() > 0;
                     },
                     &why),
            qPrintable(why));
        // Counted after the proxy has settled, so it includes uploads that were still on their way
        // at the kill. If all twenty had arrived, there would be nothing left to resume and the
        // test would prove little.
        const int stored = arrived();
        QVERIFY2(stored >= 1 && stored < count, qPrintable(QString::number(stored)));
        QVERIFY(writeFile(server->rules, "[]"));

        // --dry-run leaves what the killed run left (a journal, where it
        // heard an answer) for the real run.
        const QMap<QString, QByteArray> here = snapshot(m.dir);
        const QMap<QString, QByteArray> there = serverState(m);
        const ToolResult dry = sync(m, { u"--dry-run"_s });
        QVERIFY2(dry.exitCode == 0, qPrintable(dry.all()));
        QCOMPARE(differences(here, snapshot(m.dir)), QString());
        QCOMPARE(differences(there, serverState(m)), QString());

        const ToolResult again = sync(m);
        // Items stored by the killed run have etags that the tool may never have heard of. It must
        // recognise its own text in them, or an edit would look like a change on both sides.
        QVERIFY2(again.exitCode == 0, qPrintable(again.all()));
        QVERIFY2(closingLine(again).endsWith(u"; 0 conflicts"_s), qPrintable(again.all()));
        int uploaded = 0;
        for (const Logged &request : writes(*server)) {
            QCOMPARE(request.method, u"PUT"_s);
            // A refused PUT is not counted, as it stored nothing. With 3 items stored before the
            // kill, 17 uploads must succeed now.
            if (request.status / 100 == 2)
                ++uploaded;
        }
        // What the server had already is not sent again.
        QVERIFY2(uploaded == count - stored, qPrintable(describe(writes(*server))));

        const QMap<QString, QString> listed = etags(m.collection);
        QCOMPARE(listed.size(), count);
        QSet<QByteArray> found;
        for (const QString &name : listed.keys()) {
            const QByteArray body = serverBody(m, name);
            QVERIFY2(body.contains("SUMMARY:Sent by a killed run"), qPrintable(name));
            const auto match
                = QRegularExpression(u"\r\nUID:([^\r\n]*)\r?\n"_s).match(QString::fromUtf8(body));
            QVERIFY2(match.hasMatch(), qPrintable(name));
            found.insert(match.captured(1).toUtf8());
        }
        // Twenty items with the twenty expected UIDs, so each one is there exactly once.
        QCOMPARE(found, uids);
        QCOMPARE(itemFiles(m.folder()), names);
        QCOMPARE(conflictCopies(m), QStringList());

        expectIdle(m);
    }

    // --conflict local, killed after the server took the local edit (or
    // deletion) and before its answer arrived: the server's version is
    // kept all the same, and the next run finishes the work.
    void killedConflictLocal_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("Radicale, changed here") << int(DavServerProcess::Radicale) << false;
        QTest::newRow("Xandikos, deleted here") << int(DavServerProcess::Xandikos) << true;
    }
    void killedConflictLocal()
    {
        NEED_SERVER(server);
        QFETCH(bool, deleted);
        Mirror m;
        QVERIFY2(prepare(server, u"killconf"_s, false, { u"e1"_s, u"e2"_s }, &m), qPrintable(m.why));
        const QByteArray local = QuenorTest::icsEvent("e1", "Changed here");
        if (deleted)
            QVERIFY(QFile::remove(m.file(u"e1.ics"_s)));
        else
            QVERIFY(writeFile(m.file(u"e1.ics"_s), local));
        QCOMPARE(serverPut(m, u"e1.ics"_s, QuenorTest::icsEvent("e1", "Changed on the server")) / 100, 2);
        // The answer is held back for 0.3 seconds, long enough for the test to see the change on
        // the server and kill the tool before it learns of it.
        QVERIFY(writeFile(
            server->rules, R"([{"method": "PUT", "hold": 0.3}, {"method": "DELETE", "hold": 0.3}])"));
        // Asks the server directly. After a deletion serverBody() is empty, as the GET no longer
        // finds the item.
        const auto sent = [&] {
            const QByteArray body = serverBody(m, u"e1.ics"_s);
            return deleted ? body.isEmpty() : body.contains("SUMMARY:Changed here");
        };
        QString why;
        QVERIFY2(killWhen(m, { u"--conflict"_s, u"local"_s }, sent, &why), qPrintable(why));
        const auto serverVersionKept = [&] {
            for (const QString &copy : conflictCopies(m)) {
                if (readFile(conflictCopy(m, copy)).contains("SUMMARY:Changed on the server"))
                    return true;
            }
            return false;
        };
        // Checked right after the kill. The tool must therefore write the copy before it sends its
        // change, since from then on the server no longer has that version.
        QVERIFY2(serverVersionKept(), qPrintable(conflictCopies(m).join(u", "_s)));

        QVERIFY(writeFile(server->rules, "[]"));
        const ToolResult again = sync(m, { u"--conflict"_s, u"local"_s });
        QVERIFY2(again.exitCode == 0, qPrintable(again.all())); // the server has the change: no conflict
        QVERIFY(sent());
        // The half-finished work is completed here as well: the deleted file does not come back,
        // and the edited one stays as it was written.
        if (deleted) {
            QCOMPARE(itemFiles(m.folder()), QStringList { u"e2.ics"_s });
        } else {
            QCOMPARE(readFile(m.file(u"e1.ics"_s)), local);
            QCOMPARE(itemFiles(m.folder()), QStringList({ u"e1.ics"_s, u"e2.ics"_s }));
        }
        // The second run must not tidy away the copy, which is the only place that still has the
        // server's version.
        QVERIFY(serverVersionKept());

        expectIdle(m);
    }

    // An event khal writes into the mirror arrives on the server.
    void khalNew()
    {
        const QString khal = QStandardPaths::findExecutable(u"khal"_s);
        if (khal.isEmpty() || !m_radicale.dav) {
            if (inCi())
                QFAIL("khal and Radicale are needed in CI");
            QSKIP("khal or Radicale is not installed");
        }
        Mirror m;
        QVERIFY2(prepare(&m_radicale, u"khal"_s, false, {}, &m), qPrintable(m.why));
        // Configuration, database and home folders all go in here, so that khal neither reads nor
        // changes the tester's own calendars.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString config = home.filePath(u"khal.conf"_s);
        // khal's calendar is the mirror's folder itself. The date and time formats match the
        // arguments passed below, and the time zones are fixed so that the result does not depend
        // on the machine.
        QVERIFY(writeFile(config,
            "[calendars]\n[[mirror]]\npath = " + QFile::encodeName(m.folder())
                + "\ntype = calendar\n[sqlite]\npath = " + QFile::encodeName(home.filePath(u"khal.db"_s))
                + "\n[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
                  "datetimeformat = %Y-%m-%d %H:%M\nlongdatetimeformat = %Y-%m-%d %H:%M\n"
                  "local_timezone = UTC\ndefault_timezone = UTC\n"));
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *variable : { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" })
            env.insert(QString::fromLatin1(variable), home.filePath(QString::fromLatin1(variable)));
        env.insert(u"TZ"_s, u"UTC"_s);
        env.insert(u"LC_ALL"_s, u"C.UTF-8"_s);
        process.setProcessEnvironment(env);
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(khal,
            { u"-c"_s, config, u"new"_s, u"-a"_s, u"mirror"_s, u"2025-03-01"_s, u"10:00"_s, u"11:00"_s,
                u"Planned in khal"_s });
        QVERIFY(process.waitForFinished(30000));
        QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
        // khal chooses the file's name, so only the number of files can be checked.
        QCOMPARE(itemFiles(m.folder()).size(), 1);

        const ToolResult run = sync(m);
        QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
        QVERIFY2(lineOf(run, m.folderName).endsWith(u"on the server 1 new, 0 changed, 0 deleted"_s),
            qPrintable(run.all()));
        const QMap<QString, QString> listed = etags(m.collection);
        QCOMPARE(listed.size(), 1);
        // The name on the server is not known either, but the collection was empty, so the first
        // item is the one from khal.
        const QByteArray body = serverBody(m, listed.firstKey());
        QVERIFY2(body.contains("SUMMARY:Planned in khal") && body.contains("DTSTART"), body.constData());

        expectIdle(m);
    }
};

// Runs the tests without a GUI, so no display is needed, while the application object it creates
// still gives QProcess and qWait() their event loop. The include after it is needed because the
// Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestTwoWaySync)
#include "tst_twowaysync.moc"
