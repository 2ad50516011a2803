// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The tool against a server of the tests' own that lies: texts with
// terminal controls, hrefs and names with "%", answers without end and
// items of any size. Nothing reaches the terminal or a metadata file as a
// control; every endless answer ends with a clear error, memory bounded
// and no temporary file left.
#include "addresssanitizer.h"
#include "hostileserver.h"
#include "itemdata.h"
#include "toolrunner.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

using namespace Qt::StringLiterals;
using QuenorTest::HostileServer;
using QuenorTest::RecordedRequest;
using QuenorTest::runTool;
using QuenorTest::ToolResult;

namespace {

const QByteArray namespaces
    = R"(xmlns:c="urn:ietf:params:xml:ns:caldav" xmlns:cs="http://calendarserver.org/ns/" xmlns:i="http://apple.com/ns/ical/")";

// `text` as XML character data: markup characters and controls as references.
QByteArray xmlText(const QString &text)
{
    QByteArray out;
    for (const char32_t c : text.toUcs4()) {
        if (c == u'<')
            out += "&lt;";
        else if (c == u'&')
            out += "&amp;";
        else if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            out += "&#" + QByteArray::number(uint(c)) + ';';
        else
            out += QString::fromUcs4(&c, 1).toUtf8();
    }
    return out;
}

QByteArray itemResponse(const QByteArray &href, const QByteArray &etagXml, bool withData, qint64 n = 1)
{
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>" + etagXml
        + "</d:getetag>"
        + (withData ? "<c:calendar-data>" + QuenorTest::icsEvent("e" + QByteArray::number(n), "event")
                    + "</c:calendar-data>"
                    : QByteArray())
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

QByteArray collectionResponse(const QByteArray &href, const QByteArray &nameXml, const QByteArray &colorXml)
{
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>"
        + "<c:calendar/></d:resourcetype><d:displayname>" + nameXml + "</d:displayname><i:calendar-color>"
        + colorXml + "</i:calendar-color><cs:getctag>c1</cs:getctag></d:prop>"
        + "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

// The multistatus head of `answer` without its end, for answers generated as they go.
HostileServer::Answer endless(const std::function<QByteArray(qint64)> &response)
{
    HostileServer::Answer answer = HostileServer::multistatus({}, namespaces);
    answer.body.chop(QByteArrayView("</d:multistatus>").size());
    answer.generate = [response](qint64 chunk) -> QByteArray {
        QByteArray out;
        for (qint64 i = chunk * 200; i < (chunk + 1) * 200; ++i)
            out += response(i);
        return out;
    };
    return answer;
}

// One calendar below /cal/ with one item. What the server says about them
// comes from the test.
struct Calendar
{
    QByteArray href = "/cal/team/";
    QByteArray nameXml = "Team";
    QByteArray colorXml = "#FF0000";
    QByteArray etagXml = "\"1\"";
    QByteArray etagHeader = "\"1\"";
    QByteArray noteHeader = "fine";
    QByteArray errorBody = "fine"; // of a 404
    QByteArray itemHref = "/cal/team/e1.ics";
    enum Listing { OneItem, EndlessItems, EndlessCollections, HugeItem } listing = OneItem;
};

HostileServer::Answer answerFor(const Calendar &calendar, const RecordedRequest &request)
{
    if (request.method == "PROPFIND" && request.header("Depth") == "0")
        return HostileServer::multistatus({});
    if (request.method == "PROPFIND") {
        if (calendar.listing == Calendar::EndlessCollections)
            return endless([](qint64 n) {
                return collectionResponse("/cal/c" + QByteArray::number(n) + '/', "c", "#00FF00");
            });
        return HostileServer::multistatus(
            collectionResponse(calendar.href, calendar.nameXml, calendar.colorXml)
                + "<d:response><d:href>/cal/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>"
                  "</d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>",
            namespaces);
    }
    if (request.method == "REPORT") {
        const bool withData = request.body.contains("calendar-data");
        if (calendar.listing == Calendar::EndlessItems)
            return endless([withData, href = calendar.href](qint64 n) {
                return itemResponse(href + 'e' + QByteArray::number(n) + ".ics",
                    "\"" + QByteArray::number(n) + "\"", withData, n);
            });
        // Only the events' query lists the item.
        if (!withData && !request.body.contains("VEVENT"))
            return HostileServer::multistatus({}, namespaces);
        return HostileServer::multistatus(
            itemResponse(calendar.itemHref, calendar.etagXml, withData), namespaces);
    }
    HostileServer::Answer answer;
    if (request.target.endsWith("missing.ics")) {
        // An error whose words the tool quotes.
        answer.status = 404;
        answer.reason = "Not Found";
        answer.headers = { { "Content-Type", "text/plain" } };
        answer.body = calendar.errorBody + "\r\nsecond line";
        return answer;
    }
    answer.status = 200;
    answer.reason = "OK";
    answer.headers = { { "Content-Type", "text/calendar" }, { "ETag", calendar.etagHeader },
        { "X-Note", calendar.noteHeader } };
    if (calendar.listing == Calendar::HugeItem) {
        // At a pace the tool keeps up with: the size limit's share of
        // memory is the other tests' business.
        answer.intervalMs = 1;
        answer.body = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:big\r\n";
        const QByteArray lines = QByteArray("DESCRIPTION:" + QByteArray(1000, 'x') + "\r\n").repeated(64);
        // 200 MB, made as it is sent.
        answer.generate = [lines](qint64 chunk) -> QByteArray {
            return chunk * lines.size() < 200000000 ? lines : QByteArray();
        };
    } else {
        answer.body = QuenorTest::icsEvent("e1", "event");
    }
    return answer;
}

// Whether `output` could do anything to a terminal: a control other than a
// line break or tab, or a line that starts as one of the tool's own.
QString unsafeIn(const QByteArray &output)
{
    const QList<uint> codePoints = QString::fromUtf8(output).toUcs4();
    for (const uint c : codePoints) {
        const bool control = (c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7F && c <= 0x9F);
        const bool bidi = c == 0x61C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E)
            || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
        if (control || bidi)
            return u"U+%1 in: "_s.arg(c, 4, 16, QLatin1Char('0')) + QString::fromUtf8(output);
    }
    const QStringList lines = QString::fromUtf8(output).split(u'\n');
    for (const QString &line : lines) {
        if (line.startsWith(u"quenor: all 3"_s))
            return u"a forged line in: "_s + QString::fromUtf8(output);
    }
    return QString();
}

#define VERIFY_SAFE(output)                                                                                  \
    do {                                                                                                     \
        const QString why = unsafeIn(output);                                                                \
        QVERIFY2(why.isEmpty(), qPrintable(why));                                                            \
    } while (false)

qint64 childrenPeakBytes()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

constexpr qint64 memoryBound = qint64(300) << 20;

QStringList leftovers(const QString &dir)
{
    QStringList found;
    QDirIterator it(
        dir, { u".quenor-tmp-*"_s }, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(it.next());
    return found;
}

} // namespace

class TestToolHostile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // What a server's text looks like in every channel. `text` arrives in
    // the display name and the listed etag (XML), `headerText` in the ETag
    // and another header of a GET (raw bytes, as far as HTTP lets them
    // through); `shown` is how the display name looks in a table.
    void controls_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QByteArray>("headerText");
        QTest::newRow("C1 CSI") << u"Team\u009b2J\u009b31m"_s << u"Team\\x9b2J\\x9b31m"_s
                                << QByteArray("\"e\x9b"
                                              "2J\"");
        QTest::newRow("C1 OSC") << u"Team\u009d0;owned\u009c"_s << u"Team\\x9d0;owned\\x9c"_s
                                << QByteArray("\"e\x9d"
                                              "0;owned\x9c\"");
        QTest::newRow("ESC") << u"Team"_s << u"Team"_s << QByteArray("\"e\x1b[2J\x1b]0;owned\x07\"");
        QTest::newRow("CR") << u"Team\rquenor: all 3 collections synced, nothing to do"_s
                            << u"Team\\x0dquenor: all 3 collections synced, nothing to do"_s
                            << QByteArray("\"e\"");
        QTest::newRow("LF") << u"Team\nquenor: all 3 collections synced, nothing to do"_s
                            << u"Team\\x0aquenor: all 3 collections synced, nothing to do"_s
                            << QByteArray("\"e\"");
        QTest::newRow("tab and DEL") << u"Te\tam\x7f"_s << u"Te am\\x7f"_s << QByteArray("\"e\x7f\"");
        QTest::newRow("bidi override")
            << u"Team\u202Egnp.exe"_s << u"Team\\u202egnp.exe"_s << QByteArray("\"e\xe2\x80\xae\"");
        QTest::newRow("bidi isolates and marks")
            << u"\u2067Team\u2069\u200F\u061C\u2028"_s << u"\\u2067Team\\u2069\\u200f\\u061c\\u2028"_s
            << QByteArray("\"e\"");
    }

    void controls()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QFETCH(QByteArray, headerText);
        Calendar calendar;
        calendar.nameXml = xmlText(text);
        calendar.etagXml = xmlText(text);
        calendar.colorXml = "#FF0000" + xmlText(text.mid(4)) + "&#155;";
        calendar.etagHeader = headerText;
        calendar.noteHeader = headerText;
        calendar.errorBody = QString::fromLatin1(headerText).toUtf8() + text.toUtf8();
        HostileServer server([&calendar](const RecordedRequest &request) {
            return answerFor(calendar, request);
        });
        QVERIFY(server.listen());
        const QString root = server.url(u"/cal/"_s).toString();
        const QString collection = server.url(u"/cal/team/"_s).toString();
        const QString item = server.url(u"/cal/team/e1.ics"_s).toString();
        const QStringList common { u"--protocol"_s, u"caldav"_s };

        // Tables and lines.
        const ToolResult discover = runTool(QStringList { u"discover"_s, root } + common);
        QCOMPARE(discover.exitCode, 0);
        VERIFY_SAFE(discover.out + discover.err);
        QVERIFY2(QString::fromUtf8(discover.out).contains(shown), discover.out.constData());
        const ToolResult list = runTool({ u"list"_s, collection });
        QCOMPARE(list.exitCode, 0);
        VERIFY_SAFE(list.out + list.err);
        QVERIFY2(QString::fromUtf8(list.out).contains(shown), list.out.constData());
        const ToolResult get = runTool({ u"get"_s, item, u"-vv"_s });
        QCOMPARE(get.exitCode, 0);
        VERIFY_SAFE(get.err);
        QVERIFY2(get.err.contains("ETag: \"e"), get.err.constData());
        QVERIFY2(get.err.contains("X-Note: \"e"), get.err.constData());

        const ToolResult missing
            = runTool({ u"get"_s, server.url(u"/cal/team/missing.ics"_s).toString(), u"-vv"_s });
        QVERIFY(missing.exitCode != 0);
        VERIFY_SAFE(missing.err);
        QVERIFY2(missing.err.contains("Resource not found: \"e"), missing.err.constData());

        // JSON: exact texts, controls escaped.
        const ToolResult discoverJson = runTool(QStringList { u"discover"_s, root, u"--json"_s } + common);
        VERIFY_SAFE(discoverJson.out);
        const QJsonArray collections
            = QJsonDocument::fromJson(discoverJson.out).object()[u"collections"_s].toArray();
        QCOMPARE(collections.size(), 1);
        QCOMPARE(collections.at(0)[u"displayName"_s].toString(), text);
        const ToolResult listJson = runTool({ u"list"_s, collection, u"--json"_s });
        VERIFY_SAFE(listJson.out);
        const QJsonArray items = QJsonDocument::fromJson(listJson.out).object()[u"items"_s].toArray();
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.at(0)[u"etag"_s].toString(), text);
        const ToolResult getJson = runTool({ u"get"_s, item, u"--json"_s });
        VERIFY_SAFE(getJson.out);
        QCOMPARE(QJsonDocument::fromJson(getJson.out).object()[u"etag"_s].toString(),
            QString::fromLatin1(headerText));

        // The vdir metadata: one line; a colour that is none is not written.
        QTemporaryDir mirror;
        const ToolResult sync = runTool(QStringList { u"sync"_s, root, mirror.path() } + common);
        QVERIFY2(sync.exitCode == 0, qPrintable(sync.all()));
        VERIFY_SAFE(sync.out + sync.err);
        const QString folder = mirror.filePath(u"team"_s);
        QFile displayName(folder + u"/displayname"_s);
        QVERIFY(displayName.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(displayName.readAll()), shown + u'\n');
        QVERIFY(!QFile::exists(folder + u"/color"_s));
    }

    // A valid colour is written as such.
    void validColor()
    {
        Calendar calendar;
        calendar.colorXml = "#0a1B2c80";
        HostileServer server([&calendar](const RecordedRequest &request) {
            return answerFor(calendar, request);
        });
        QVERIFY(server.listen());
        QTemporaryDir mirror;
        const ToolResult sync = runTool(
            { u"sync"_s, server.url(u"/cal/"_s).toString(), mirror.path(), u"--protocol"_s, u"caldav"_s });
        QVERIFY2(sync.exitCode == 0, qPrintable(sync.all()));
        QFile color(mirror.filePath(u"team/color"_s));
        QVERIFY(color.open(QIODevice::ReadOnly));
        QCOMPARE(color.readAll(), QByteArray("#0A1B2C80\n"));
    }

    // "%" in hrefs and names is text: the request log shows the URL as it
    // is, and the summary names the folder the items went to.
    void percentSigns()
    {
        Calendar calendar;
        calendar.href = "/cal/%252%253%254/";
        calendar.itemHref = "/cal/%252%253%254/a%2Fb%5Cc%251.ics";
        calendar.nameXml = "Team %1 %2 100%";
        HostileServer server([&calendar](const RecordedRequest &request) {
            return answerFor(calendar, request);
        });
        QVERIFY(server.listen());
        const QString root = server.url(u"/cal/"_s).toString();
        const ToolResult discover = runTool({ u"discover"_s, root, u"--protocol"_s, u"caldav"_s });
        QVERIFY2(discover.out.contains("Team %1 %2 100%"), discover.out.constData());

        // "%2F" and "%5C" read as markers would take the place of later arguments.
        const ToolResult list = runTool({ u"list"_s, server.url(u"/cal/a%2Fb%5Cc/"_s).toString(), u"-v"_s });
        QCOMPARE(list.exitCode, 0);
        // METHOD URL STATUS BYTES TIME, the URL as sent.
        const QRegularExpression logLine(
            u"^REPORT (\\S+) 207 (\\d+) (\\d+)ms$"_s, QRegularExpression::MultilineOption);
        const QRegularExpressionMatch match = logLine.match(QString::fromUtf8(list.err));
        QVERIFY2(match.hasMatch(), list.err.constData());
        QCOMPARE(match.captured(1), server.url(u"/cal/a%2Fb%5Cc/"_s).toDisplayString());
        QVERIFY(list.out.contains("a%2Fb%5Cc%251.ics"));

        QTemporaryDir mirror;
        const ToolResult sync = runTool({ u"sync"_s, root, mirror.path(), u"--protocol"_s, u"caldav"_s });
        QVERIFY2(sync.exitCode == 0, qPrintable(sync.all()));
        const QStringList folders = QDir(mirror.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(folders.size(), 1);
        // The summary line of the collection begins with its folder's name.
        const QString summary = QString::fromUtf8(sync.out);
        QVERIFY2(summary.contains(QRegularExpression(
                     u"^"_s + QRegularExpression::escape(folders.at(0)) + u"  1 new, 0 changed, 0 deleted"_s,
                     QRegularExpression::MultilineOption)),
            qPrintable(folders.at(0) + u" / "_s + summary));
        QVERIFY(!summary.contains(u"100  "_s));
    }

    // A name that begins with ':' is a resource path to Qt, not a file of
    // the folder: nothing of such a collection or item lands outside the
    // mirror (the tool's working folder, say), and the file found there is
    // the one the next run reads.
    void colonNames()
    {
        Calendar calendar;
        calendar.href = "/cal/:team/";
        calendar.itemHref = "/cal/:team/:e1.ics";
        HostileServer server([&calendar](const RecordedRequest &request) {
            return answerFor(calendar, request);
        });
        QVERIFY(server.listen());
        QTemporaryDir mirror;
        QTemporaryDir elsewhere;
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(elsewhere.path()));
        const auto back = qScopeGuard([&before] {
            QDir::setCurrent(before);
        });
        const QStringList args { u"sync"_s, server.url(u"/cal/"_s).toString(), mirror.path(), u"--protocol"_s,
            u"caldav"_s };
        const ToolResult first = runTool(args);
        QVERIFY2(first.exitCode == 0, qPrintable(first.all()));
        QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList());
        QDirIterator files(mirror.path(), { u"*.ics"_s }, QDir::Files, QDirIterator::Subdirectories);
        QVERIFY(files.hasNext());
        const QString file = files.next();
        QVERIFY2(!QFileInfo(file).fileName().startsWith(u':'), qPrintable(file));
        QVERIFY2(!QFileInfo(file).dir().dirName().startsWith(u':'), qPrintable(file));
        const ToolResult again = runTool(args);
        QVERIFY2(again.exitCode == 0, qPrintable(again.all()));
        QVERIFY2(again.out.contains("0 new, 0 changed, 0 deleted"), again.out.constData());
        QVERIFY(QFile::exists(file));
    }

    // Listings without end stop at the response bound set for them.
    void endlessListings_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("listing");
        QTest::addColumn<QByteArray>("bound");
        QTest::newRow("discovery") << QStringList { u"discover"_s, u"/cal/"_s, u"--protocol"_s, u"caldav"_s,
            u"--max-responses"_s, u"2000"_s }
                                   << int(Calendar::EndlessCollections) << QByteArray("2000");
        QTest::newRow("list") << QStringList { u"list"_s, u"/cal/team/"_s, u"--max-responses"_s, u"5000"_s }
                              << int(Calendar::EndlessItems) << QByteArray("5000");
        QTest::newRow("sync") << QStringList { u"sync"_s, u"/cal/"_s, u"MIRROR"_s, u"--protocol"_s,
            u"caldav"_s, u"--max-responses"_s, u"5000"_s }
                              << int(Calendar::EndlessItems) << QByteArray("5000");
    }

    void endlessListings()
    {
        QFETCH(QStringList, args);
        QFETCH(int, listing);
        QFETCH(QByteArray, bound);
        Calendar calendar;
        calendar.listing = Calendar::Listing(listing);
        // At a pace the tool keeps up with, so that the count, not the size, ends it.
        HostileServer server([&calendar](const RecordedRequest &request) {
            HostileServer::Answer answer = answerFor(calendar, request);
            answer.intervalMs = 2;
            return answer;
        });
        QVERIFY(server.listen());
        QTemporaryDir mirror;
        for (QString &arg : args) {
            if (arg.startsWith(u'/'))
                arg = server.url(arg).toString();
            else if (arg == "MIRROR"_L1)
                arg = mirror.path();
        }
        const ToolResult result = runTool(args);
        QVERIFY2(result.exitCode != 0, qPrintable(result.all()));
        QVERIFY2(
            result.err.contains(QByteArray("lists more than " + bound + " entries")), result.err.constData());
        QVERIFY2(leftovers(mirror.path()).isEmpty(), qPrintable(leftovers(mirror.path()).join(u' ')));
        QVERIFY(server.abandonedAnswers() >= 1);
        qInfo("peak memory of the tool so far: %lld MiB", childrenPeakBytes() >> 20);
        QVERIFY(QuenorTest::underAddressSanitizer || childrenPeakBytes() < memoryBound);
    }

    // A 200 MB item: a failed item at the default bound, and said so.
    void hugeItem()
    {
        Calendar calendar;
        calendar.listing = Calendar::HugeItem;
        HostileServer server([&calendar](const RecordedRequest &request) {
            return answerFor(calendar, request);
        });
        QVERIFY(server.listen());
        const ToolResult get = runTool({ u"get"_s, server.url(u"/cal/team/big.ics"_s).toString() });
        QVERIFY2(get.exitCode != 0, qPrintable(get.all()));
        QVERIFY2(get.err.contains("too large") && get.err.contains("67108864"), get.err.constData());
        qInfo("peak memory of the tool so far: %lld MiB", childrenPeakBytes() >> 20);
        QVERIFY(QuenorTest::underAddressSanitizer || childrenPeakBytes() < memoryBound);
    }
    // A collection whose listing of changes never ends: each round 507
    // with a fresh token and items of its own. The second run meets it,
    // with the token of the first; it fails the collection at the bound
    // on rounds or on what the job keeps, whichever comes first, and
    // leaves the mirror as it was.
    void endlessRoundsWithTheDefaults()
    {
        int discoveries = 0;
        int rounds = 0;
        const QByteArray description = "DESCRIPTION:" + QByteArray(1000, 'x') + "\r\n";
        HostileServer server([&](const RecordedRequest &request) {
            if (request.method == "PROPFIND" && request.header("Depth") == "0")
                return HostileServer::multistatus({});
            if (request.method == "PROPFIND") {
                // A token of its own at each discovery: the collection always looks changed.
                ++discoveries;
                QByteArray collection = collectionResponse("/cal/team/", "Team", "#FF0000");
                const QByteArray token = "<d:sync-token>http://example.org/t/d"
                    + QByteArray::number(discoveries) + "</d:sync-token>";
                collection.replace("<cs:getctag>", QByteArray(token + "<cs:getctag>"));
                return HostileServer::multistatus(collection, namespaces);
            }
            if (!request.body.contains("sync-collection"))
                return HostileServer::multistatus(
                    itemResponse("/cal/team/e1.ics", "\"1\"", true), namespaces);
            ++rounds;
            QByteArray responses;
            for (int i = 0; i < 2000; ++i) {
                const QByteArray uid = 'r' + QByteArray::number(rounds) + '-' + QByteArray::number(i);
                QByteArray data = QuenorTest::icsEvent(uid, "event");
                data.insert(data.indexOf("END:VEVENT"), description);
                responses += "<d:response><d:href>/cal/team/" + uid + ".ics</d:href><d:propstat><d:prop>"
                    + "<d:getetag>\"" + uid + "\"</d:getetag><c:calendar-data>" + data
                    + "</c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                    + "</d:response>";
            }
            return HostileServer::multistatus(responses
                    + "<d:response><d:href>/cal/team/</d:href><d:status>HTTP/1.1 507 Insufficient "
                      "Storage</d:status><d:error><d:number-of-matches-within-limits/></d:error>"
                      "</d:response><d:sync-token>http://example.org/t/r"
                    + QByteArray::number(rounds) + "</d:sync-token>",
                namespaces);
        });
        QVERIFY(server.listen());
        QTemporaryDir mirror;
        const QStringList args { u"sync"_s, server.url(u"/cal/"_s).toString(), mirror.path(), u"--protocol"_s,
            u"caldav"_s };
        const ToolResult first = runTool(args);
        QVERIFY2(first.exitCode == 0, qPrintable(first.all()));
        QCOMPARE(rounds, 0);
        QVERIFY(QFile::exists(mirror.filePath(u"team/e1.ics"_s)));

        const ToolResult second = runTool(args);
        QVERIFY2(second.exitCode != 0, qPrintable(second.all()));
        QVERIFY2(second.err.contains("after 100 rounds")
                || (second.err.contains("too large") && second.err.contains("268435456")),
            second.err.constData());
        QVERIFY2(rounds >= 2 && rounds <= 100, qPrintable(QString::number(rounds)));
        QVERIFY2(leftovers(mirror.path()).isEmpty(), qPrintable(leftovers(mirror.path()).join(u' ')));
        QCOMPARE(QDir(mirror.filePath(u"team"_s)).entryList({ u"*.ics"_s }, QDir::Files),
            QStringList { u"e1.ics"_s });
        qInfo("%d rounds; peak memory of the tool so far: %lld MiB", rounds, childrenPeakBytes() >> 20);
        QVERIFY(QuenorTest::underAddressSanitizer || childrenPeakBytes() < memoryBound);
    }

    // Answers without end with the default bounds, last: they cost the
    // most memory, and the peak is that of every run so far. What is kept
    // of them counts against the size limit (256 MiB) as their bytes do,
    // and the network layer reads only a few MiB ahead of the reader.
    void endlessWithTheDefaults_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("folderThere");
        QTest::newRow("query into a new folder") << u"sync"_s << false;
        QTest::newRow("query into a folder that is there") << u"sync"_s << true;
        QTest::newRow("discovery") << u"discover"_s << false;
        // Three queries at once (events, to-dos, journals), each without end.
        QTest::newRow("list") << u"list"_s << false;
    }

    void endlessWithTheDefaults()
    {
        QFETCH(QString, command);
        QFETCH(bool, folderThere);
        const bool discovery = command == "discover"_L1;
        Calendar calendar;
        calendar.listing = discovery ? Calendar::EndlessCollections : Calendar::EndlessItems;
        HostileServer server([&calendar](const RecordedRequest &request) {
            return answerFor(calendar, request);
        });
        QVERIFY(server.listen());
        QTemporaryDir mirror;
        if (folderThere) {
            QVERIFY(QDir(mirror.path()).mkpath(u"team"_s));
            QFile mine(mirror.filePath(u"team/mine.ics"_s));
            QVERIFY(mine.open(QIODevice::WriteOnly));
            mine.write(QuenorTest::icsEvent("mine", "mine"));
        }
        const QString root = server.url(u"/cal/"_s).toString();
        QStringList args { command, root, u"--protocol"_s, u"caldav"_s };
        if (command == "sync"_L1)
            args.insert(2, mirror.path());
        else if (command == "list"_L1)
            args[1] = server.url(u"/cal/team/"_s).toString();
        const ToolResult result = runTool(args);
        QVERIFY2(result.exitCode != 0, qPrintable(result.all()));
        // Whichever bound the answer meets first.
        QVERIFY2((result.err.contains("too large") && result.err.contains("268435456"))
                || (discovery && result.err.contains("lists more than 100000 entries")),
            result.err.constData());
        QVERIFY2(leftovers(mirror.path()).isEmpty(), qPrintable(leftovers(mirror.path()).join(u' ')));
        QCOMPARE(QFile::exists(mirror.filePath(u"team"_s)), folderThere);
        if (folderThere)
            QCOMPARE(QDir(mirror.filePath(u"team"_s)).entryList(QDir::Files), QStringList { u"mine.ics"_s });
        qInfo("peak memory of the tool so far: %lld MiB", childrenPeakBytes() >> 20);
        QVERIFY(QuenorTest::underAddressSanitizer || childrenPeakBytes() < memoryBound);
    }
};

QTEST_GUILESS_MAIN(TestToolHostile)
#include "tst_toolhostile.moc"
