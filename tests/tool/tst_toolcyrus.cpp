// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The tool on a server that never challenges: Cyrus answers an anonymous
// request below /dav/ with DAV:unauthenticated instead of a 401. Its base
// URL with --user must still find alice's calendars and address books; a
// wrong password, or credentials that find nothing, must fail.
#include "davserverprocess.h"
#include "itemdata.h"
#include "scriptedserver.h"
#include "testfiles.h"
#include "toolrunner.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using QuenorTest::DavServerProcess;
using QuenorTest::inCi;
using QuenorTest::readFile;
using QuenorTest::runTool;
using QuenorTest::ToolResult;

namespace {

// User name and password are dropped if the URL has them, so the tool gets credentials just
// through --user and runTool(), and the result can be compared with the URLs it prints.
QString display(const QUrl &url)
{
    return url.toDisplayString(QUrl::RemoveUserInfo);
}

// The files below `dir` whose content holds `text`.
int filesHolding(const QString &dir, const QByteArray &text)
{
    // Counts files, not matches, and gives 0 for a folder that is not there. The filter has no
    // QDir::Hidden, so hidden files and what lies in hidden folders such as .conflicts are left
    // out.
    int count = 0;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (readFile(it.next()).contains(text))
            ++count;
    }
    return count;
}

// The status is 200 and the principal is DAV:unauthenticated, so the reply is a success that names
// nobody: nothing in it says that credentials were refused.
const QByteArray anonymous
    = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:response>)"
      R"(<d:href>/dav/</d:href><d:propstat><d:prop><d:current-user-principal>)"
      R"(<d:unauthenticated/></d:current-user-principal></d:prop>)"
      R"(<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)";

} // namespace

// One Cyrus serves the whole class. Each test that stores items uses names of its own and deletes
// them at the end, since later tests look at the same account of alice.
// nothingFoundWithCredentials() talks to a scripted server and runs without Cyrus.
class TestToolCyrus : public QObject
{
    Q_OBJECT

private:
    // Stays null when Cyrus is not installed; the helpers below and the tests may use it only
    // after NEED_CYRUS().
    std::unique_ptr<DavServerProcess> m_cyrus;

    QString base() const { return display(m_cyrus->url(u"/dav/"_s)); }
    QStringList alice() const { return { u"--user"_s, u"alice"_s }; }

    // Writes past the tool, straight to the server. Callers divide the status by 100, so 201 for a
    // new item and 204 for a replaced one both give 2.
    int put(const QUrl &url, const QByteArray &body, const QByteArray &type)
    {
        return QuenorTest::rawRequest("PUT", url, body, { { "Content-Type", type } }).status;
    }

// A macro and not a function, because QFAIL and QSKIP return from the function they stand in, and
// that has to be the test itself. The do-while makes it one statement that takes a semicolon.
#define NEED_CYRUS()                                                                                         \
    do {                                                                                                     \
        if (!m_cyrus) {                                                                                      \
            if (inCi())                                                                                      \
                QFAIL("Cyrus is needed in CI");                                                              \
            QSKIP("Cyrus is not installed");                                                                 \
        }                                                                                                    \
    } while (false)

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(QFile::exists(QStringLiteral(QUENOR_TOOL_PATH)));
        if (!DavServerProcess::isInstalled(DavServerProcess::Cyrus)) {
            // In CI a missing Cyrus fails here. Elsewhere m_cyrus stays null and the tests that
            // need it are skipped one by one.
            QVERIFY2(!inCi(), "Cyrus must run in CI");
            return;
        }
        m_cyrus = std::make_unique<DavServerProcess>(DavServerProcess::Cyrus);
        QString whyNot;
        QVERIFY2(m_cyrus->start(&whyNot), qPrintable(whyNot));
    }

    void discoverBaseUrl()
    {
        NEED_CYRUS();
        const ToolResult json
            = runTool(QStringList { u"discover"_s, base(), u"--json"_s } + alice(), m_cyrus->password());
        QVERIFY2(json.exitCode == 0, qPrintable(json.all()));
        const QJsonObject doc = QJsonDocument::fromJson(json.out).object();
        QSet<QString> urls;
        for (const QJsonValue &c : doc.value(u"collections"_s).toArray())
            urls.insert(c.toObject().value(u"url"_s).toString());
        // The set is searched for the two expected URLs; other collections the account may have
        // are allowed.
        QVERIFY2(urls.contains(display(m_cyrus->calendarUrl())), json.out.constData());
        QVERIFY2(urls.contains(display(m_cyrus->addressBookUrl())), json.out.constData());
        QVERIFY(!json.all().contains(m_cyrus->password()));

        // Without credentials the anonymous view has nothing; that is said,
        // and is no failure.
        const ToolResult anonymousView = runTool({ u"discover"_s, base() });
        QVERIFY2(anonymousView.exitCode == 0, qPrintable(anonymousView.all()));
        QVERIFY2(anonymousView.all().contains(u"No collections found."_s), qPrintable(anonymousView.all()));
    }

    // The base URL mirrors alice's calendar and address book, and a later
    // run brings a change.
    void syncBaseUrl()
    {
        NEED_CYRUS();
        const QUrl event = m_cyrus->url(m_cyrus->calendarUrl().path() + u"cyrus-1.ics"_s);
        const QUrl card = m_cyrus->url(m_cyrus->addressBookUrl().path() + u"cyrus-c.vcf"_s);
        QCOMPARE(put(event, QuenorTest::icsEvent("cyrus-1", "On Cyrus"), "text/calendar") / 100, 2);
        QCOMPARE(put(card, QuenorTest::contact("cyrus-c", "Ada Cyrus"), "text/vcard") / 100, 2);

        QTemporaryDir dir;
        const QString mirror = dir.filePath(u"mirror"_s);
        // The same mirror folder is used for the runs below, which is what makes the second an
        // update and not a first copy.
        const QStringList args = QStringList { u"sync"_s, base(), mirror } + alice();
        const ToolResult first = runTool(args, m_cyrus->password());
        QVERIFY2(first.exitCode == 0, qPrintable(first.all()));
        QCOMPARE(filesHolding(mirror, "SUMMARY:On Cyrus"), 1);
        QCOMPARE(filesHolding(mirror, "FN:Ada Cyrus"), 1);

        // Same URL and same UID, so this counts as one changed item, and the untouched card adds
        // nothing.
        QCOMPARE(put(event, QuenorTest::icsEvent("cyrus-1", "Changed on Cyrus"), "text/calendar") / 100, 2);
        const ToolResult second = runTool(args + QStringList { u"--json"_s }, m_cyrus->password());
        QVERIFY2(second.exitCode == 0, qPrintable(second.all()));
        QCOMPARE(QJsonDocument::fromJson(second.out).object().value(u"changed"_s).toInt(), 1);
        QCOMPARE(filesHolding(mirror, "SUMMARY:Changed on Cyrus"), 1);

        // A wrong password fails and leaves the mirror as it was.
        const ToolResult denied = runTool(args, u"not-the-password-42"_s);
        QCOMPARE(denied.exitCode, 2);
        QVERIFY(!denied.all().contains(u"not-the-password-42"_s));
        QCOMPARE(filesHolding(mirror, "SUMMARY:Changed on Cyrus"), 1);
        QCOMPARE(filesHolding(mirror, "FN:Ada Cyrus"), 1);

        QuenorTest::rawRequest("DELETE", event);
        QuenorTest::rawRequest("DELETE", card);
    }

    // What a sync of the base URL sends, as -v logs it: the anonymous
    // first request Cyrus answers with DAV:unauthenticated and the same
    // with the credentials, then the principal, asked for both home sets
    // at once, and a listing of each home set. The runs after it list the
    // two home sets and nothing more, and none of them gets a 401.
    void syncRequests()
    {
        NEED_CYRUS();
        const QUrl event = m_cyrus->url(m_cyrus->calendarUrl().path() + u"count-1.ics"_s);
        const QUrl card = m_cyrus->url(m_cyrus->addressBookUrl().path() + u"count-c.vcf"_s);
        QCOMPARE(put(event, QuenorTest::icsEvent("count-1", "Counted"), "text/calendar") / 100, 2);
        QCOMPARE(put(card, QuenorTest::contact("count-c", "Ada Count"), "text/vcard") / 100, 2);
        QTemporaryDir dir;
        const QStringList args
            = QStringList { u"-v"_s, u"sync"_s, base(), dir.filePath(u"mirror"_s) } + alice();
        const QString dav = base();
        const QString calendars = display(m_cyrus->calendarUrl()).section(u'/', 0, -3) + u'/';
        const QString books = display(m_cyrus->addressBookUrl()).section(u'/', 0, -3) + u'/';
        // Picks the log lines that start with a method and a URL and cuts them after the status:
        // up to the second space plus four characters keeps the space and 207 and drops the rest.
        // Sorted, so the order in which the requests went out does not matter.
        const auto requests = [](const ToolResult &result) {
            QStringList lines;
            for (const QByteArray &line : result.err.split('\n')) {
                if (QRegularExpression(u"^[A-Z]+ http"_s).match(QString::fromUtf8(line)).hasMatch())
                    lines.append(QString::fromUtf8(line.left(line.indexOf(' ', line.indexOf(' ') + 1) + 4)));
            }
            lines.sort();
            return lines;
        };

        const ToolResult first = runTool(args, m_cyrus->password());
        QVERIFY2(first.exitCode == 0, qPrintable(first.all()));
        QStringList sent = requests(first);
        // REPORT requests are left out of the comparison; a request with any other method stays in
        // and would make it fail.
        sent.removeIf([](const QString &line) {
            return line.startsWith(u"REPORT"_s);
        });
        // The first two lines are equal: both requests go to the base URL and both get 207, so the
        // log line does not show which one had the credentials.
        QStringList expected { u"PROPFIND "_s + dav + u" 207"_s, u"PROPFIND "_s + dav + u" 207"_s,
            u"PROPFIND "_s + dav + u"principals/user/alice/ 207"_s, u"PROPFIND "_s + calendars + u" 207"_s,
            u"PROPFIND "_s + books + u" 207"_s };
        expected.sort();
        QCOMPARE(sent, expected);
        // The second run learns the sync tokens; the third is unchanged.
        for (int run = 0; run < 2; ++run) {
            const ToolResult later = runTool(args, m_cyrus->password());
            QVERIFY2(later.exitCode == 0, qPrintable(later.all()));
            // Overwritten by each run, so the comparison after the loop sees the third run alone,
            // while the check for 401 covers both. REPORT lines are kept here, so one of them
            // would fail the comparison.
            sent = requests(later);
            QVERIFY2(!later.err.contains(" 401 "), later.err.constData());
        }
        // This list is not sorted by code and has to be written in sorted order: the address book
        // home before the calendar home.
        QCOMPARE(sent,
            (QStringList { u"PROPFIND "_s + books + u" 207"_s, u"PROPFIND "_s + calendars + u" 207"_s }));

        QuenorTest::rawRequest("DELETE", event);
        QuenorTest::rawRequest("DELETE", card);
    }

    // Cyrus answers a PUT that it stored rewritten (an event with an
    // organizer and attendees) without an ETag: the etags of all such
    // uploads come with one multiget after them, not a GET each, and the
    // next run takes the uploads as kept.
    void uploadsWithoutEtags()
    {
        NEED_CYRUS();
        // The lines go in just before END:VEVENT, so they belong to the event, and the text
        // replaced is put back after them.
        const auto meeting = [](const QByteArray &uid, const QByteArray &summary) {
            return QuenorTest::icsEvent(uid, summary)
                .replace("END:VEVENT",
                    "ORGANIZER;CN=Alice:mailto:alice@example.org\r\n"
                    "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\nEND:VEVENT");
        };
        const QString calendar = m_cyrus->calendarUrl().path();
        QStringList names;
        for (int i = 0; i < 4; ++i) {
            names.append(u"up-%1.ics"_s.arg(i));
            QCOMPARE(put(m_cyrus->url(calendar + names.last()),
                         meeting("up-" + QByteArray::number(i), "Before"), "text/calendar")
                    / 100,
                2);
        }
        QTemporaryDir dir;
        const QString mirror = dir.filePath(u"mirror"_s);
        // Limited to CalDAV, so that the PUT and GET counts below are about the calendar alone.
        const QStringList args
            = QStringList { u"sync"_s, base(), mirror, u"--protocol"_s, u"caldav"_s } + alice();
        const ToolResult first = runTool(args, m_cyrus->password());
        QVERIFY2(first.exitCode == 0, qPrintable(first.all()));
        QString folder;
        // The folder the tool made for the calendar is found by looking for one of the known
        // files, so the test does not depend on how the mirror names its folders.
        QDirIterator it(mirror, { u"up-0.ics"_s }, QDir::Files, QDirIterator::Subdirectories);
        if (it.hasNext())
            folder = QFileInfo(it.next()).path();
        QVERIFY(!folder.isEmpty());
        for (int i = 0; i < 4; ++i)
            QVERIFY(QuenorTest::writeFile(
                folder + u'/' + names.at(i), meeting("up-" + QByteArray::number(i), "Edited here")));
        // New files beside the four edited ones: 4 + 2 gives the six PUT requests expected below.
        for (int i = 0; i < 2; ++i)
            QVERIFY(QuenorTest::writeFile(
                folder + u"/fresh-%1.ics"_s.arg(i), meeting("fresh-" + QByteArray::number(i), "New here")));

        const ToolResult sent = runTool(args + QStringList { u"-v"_s }, m_cyrus->password());
        QVERIFY2(sent.exitCode == 0, qPrintable(sent.all()));
        int puts = 0;
        int gets = 0;
        for (const QByteArray &line : sent.err.split('\n')) {
            puts += line.startsWith("PUT ") ? 1 : 0;
            gets += line.startsWith("GET ") ? 1 : 0;
        }
        QCOMPARE(puts, 6);
        // The multiget is a REPORT, so it does not count here; a GET for each upload would give
        // six.
        QVERIFY2(gets == 0, sent.err.constData());
        for (int i = 0; i < 4; ++i)
            QVERIFY(QuenorTest::rawRequest("GET", m_cyrus->url(calendar + names.at(i)))
                        .body.contains("Edited here"));

        const ToolResult settled = runTool(args + QStringList { u"--json"_s }, m_cyrus->password());
        QVERIFY2(settled.exitCode == 0, qPrintable(settled.all()));
        const QJsonObject report = QJsonDocument::fromJson(settled.out).object();
        // An upload whose etag was not learned would show up here as changed or in conflict, so
        // these counts have to be 0.
        for (const char *count : { "new", "changed", "serverNew", "serverChanged", "conflicts", "failed" })
            QVERIFY2(report.value(QLatin1String(count)).toInt() == 0, qPrintable(settled.all()));
        QVERIFY(!QDir(mirror + u"/.conflicts"_s).exists());

        for (const QString &name : names)
            QuenorTest::rawRequest("DELETE", m_cyrus->url(calendar + name));
        // This counts on the tool storing the new files under their local names.
        for (int i = 0; i < 2; ++i)
            QuenorTest::rawRequest("DELETE", m_cyrus->url(calendar + u"fresh-%1.ics"_s.arg(i)));
    }

    void wrongPassword_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("discover") << u"discover"_s;
        QTest::newRow("sync") << u"sync"_s;
    }

    void wrongPassword()
    {
        NEED_CYRUS();
        QFETCH(QString, command);
        QTemporaryDir dir;
        QStringList args { command, base() };
        if (command == "sync"_L1)
            args << dir.filePath(u"mirror"_s);
        const QString wrong = u"not-the-password-42"_s;
        const ToolResult result = runTool(args + alice(), wrong);
        QCOMPARE(result.exitCode, 2);
        // The error has to be the first thing on stderr, and the text for an empty account must
        // not appear: Cyrus also serves an anonymous view, and a wrong password must not pass for
        // an account without collections.
        QVERIFY2(result.err.startsWith("quenor: "), qPrintable(result.all()));
        QVERIFY(!result.all().contains(u"No collections found."_s));
        QVERIFY(!result.all().contains(wrong));
    }

    // A server that shows an anonymous view whatever the credentials: with
    // a user name, finding nothing is a failure that says what was found
    // and what to try; the same without one is an empty answer.
    void nothingFoundWithCredentials_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("withUser");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("says");
        QTest::newRow("discover, user") << u"discover"_s << true << 2 << u"no principal"_s;
        QTest::newRow("discover, no user") << u"discover"_s << false << 0 << u"No collections found."_s;
        QTest::newRow("sync, user") << u"sync"_s << true << 2 << u"no calendar or address book found"_s;
    }

    void nothingFoundWithCredentials()
    {
        QFETCH(QString, command);
        QFETCH(bool, withUser);
        QFETCH(int, exitCode);
        QFETCH(QString, says);
        QuenorTest::ScriptedServer server;
        QVERIFY(server.listen());
        server.setChallengeAnonymous(false);
        // The same answer forty times, so the test need not know how many requests the tool sends,
        // as long as they are no more than that.
        for (int i = 0; i < 40; ++i)
            server.enqueue(QuenorTest::CannedResponse::multistatus(anonymous));
        QTemporaryDir dir;
        QStringList args { command, display(server.url(u"/dav/"_s)) };
        if (command == "sync"_L1)
            args << dir.filePath(u"mirror"_s);
        if (withUser)
            args += alice();
        // The null string stands for no password, to match the run without --user.
        const ToolResult result = runTool(args, withUser ? u"secret"_s : QString());
        QVERIFY2(result.exitCode == exitCode, qPrintable(result.all()));
        QVERIFY2(result.all().contains(says), qPrintable(result.all()));
        // The space in front keeps a text such as 10 collections from matching.
        QVERIFY(!result.all().contains(u" 0 collections"_s));
        // With a user name the message has to name the user and point to the principal URL as the
        // thing to try.
        if (withUser) {
            QVERIFY2(result.all().contains(u"alice"_s), qPrintable(result.all()));
            QVERIFY2(result.all().contains(u"principal URL"_s), qPrintable(result.all()));
        }
    }
};

QTEST_GUILESS_MAIN(TestToolCyrus)
#include "tst_toolcyrus.moc"
