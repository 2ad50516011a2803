// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The options every command takes, before or after the command; --quiet for
// cron; --config FILE; what the help says about passwords and how to sync.
#include "davserverprocess.h"
#include "scriptedserver.h"
#include "toolrunner.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using namespace QuenorTest;

namespace {

// The colon and the slash are deliberate test material: a colon also separates user and password
// in Basic credentials, and a slash has a meaning of its own in URLs.
const QString secret = u"Gl0bal:s3cr/et"_s;

// A collection that is also a calendar. Its display name, "Work", is what the "-a discover" case
// looks for on stdout.
const QByteArray oneCalendar = R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:response><d:href>/dav/cal/</d:href>
<d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype><d:displayname>Work</d:displayname>
</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)";

// One plain item: the empty resourcetype marks it as no collection. Its etag is the one serve()
// sends along with the item itself.
const QByteArray oneItem = R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:"><d:response><d:href>/dav/cal/a.ics</d:href>
<d:propstat><d:prop><d:getetag>"e1"</d:getetag><d:getcontenttype>text/calendar</d:getcontenttype><d:resourcetype/>
</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)";

// A valid reply without a single response element, which is how an empty collection lists here.
const QByteArray noItems = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"/>)";

// Serves as the item's body, as standard input for put and as the event that quietSync() uploads.
// That test edits both copies by replacing "SUMMARY:Planning", so this text has to stay in it.
const QByteArray planning
    = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quenor//tests//EN\r\nBEGIN:VEVENT\r\n"
      "UID:global-1\r\nDTSTAMP:20250101T090000Z\r\nDTSTART:20250110T090000Z\r\n"
      "DTEND:20250110T100000Z\r\nSUMMARY:Planning\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// What the scripted server answers in a case.
enum Answers { Item, Listing, EmptyListing, Collections, NotFound, Conflict, Nothing };

// Fills the server's queue and must run before the tool does. The test rows hold the choice in an
// int column, hence the cast back to Answers.
void serve(ScriptedServer &server, int answers)
{
    switch (Answers(answers)) {
    case Item:
        server.enqueue(200, planning, { { "ETag", "\"e1\"" }, { "Content-Type", "text/calendar" } });
        break;
    case Listing:
    case EmptyListing:
        // The same reply is queued three times, which leaves room for a command that sends more
        // than one request. No test here asks for the queue to be used up.
        for (int i = 0; i < 3; ++i)
            server.enqueue(CannedResponse::multistatus(answers == Listing ? oneItem : noItems));
        break;
    case Collections:
        for (int i = 0; i < 4; ++i)
            server.enqueue(CannedResponse::multistatus(oneCalendar));
        break;
    case NotFound:
        server.enqueue(404, "not here", { { "Content-Type", "text/plain" } });
        break;
    case Conflict:
        // 412 means that the etag given with --if-match no longer fits. The second reply is the
        // server's present copy, with the new etag "e2", for a tool that fetches it after the
        // refusal.
        server.enqueue(412);
        server.enqueue(200, planning, { { "ETag", "\"e2\"" }, { "Content-Type", "text/calendar" } });
        break;
    case Nothing:
        break;
    }
}

// Builds the expected Authorization header: user, colon and password as UTF-8, then Base64. User
// "a" with password "b" gives "Basic YTpi".
QByteArray basic(const QString &user, const QString &password)
{
    return "Basic " + (user + u':' + password).toUtf8().toBase64();
}

} // namespace

// Runs the real command line tool against a scripted server, or against Radicale for a whole sync,
// and judges it by exit status, stdout, stderr and the requests that arrived. All files live under
// m_home, and init() removes both config files before each run of a test, so no account carries
// over from one row to the next.
class TestToolGlobalOptions : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;

    // Must match the folder that runTool() sets as XDG_CONFIG_HOME; the tool looks for
    // quenor/config.ini below it.
    QString defaultConfig() const { return m_home.filePath(u"config/quenor/config.ini"_s); }
    // Lies outside the XDG folder, so the tool reaches it only through --config.
    QString otherConfig() const { return m_home.filePath(u"elsewhere/accounts.ini"_s); }

    // Creates missing parent folders, replaces the old content and returns false if opening, a
    // full write or the change of mode fails. The file is closed before the chmod, so its buffered
    // bytes are on their way before the tool reads it. Mode 0600 keeps it to its owner.
    static bool writeFile(const QString &path, const QByteArray &text)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
            return false;
        file.close();
        return ::chmod(QFile::encodeName(path).constData(), 0600) == 0;
    }

    // The tool with the test's config folder, without a terminal.
    ToolResult runTool(const QStringList &args, const QString &password = QString())
    {
        QProcessEnvironment env;
        // Points the tool at the test's own folder, so that the accounts of whoever runs the tests
        // play no part.
        env.insert(u"XDG_CONFIG_HOME"_s, m_home.filePath(u"config"_s));
        return QuenorTest::runTool(args, password, QByteArray(), env);
    }

    static QStringList substituted(QStringList words, const QString &from, const QString &to)
    {
        for (QString &word : words)
            word.replace(from, to);
        return words;
    }

private Q_SLOTS:
    // Every path in this class hangs on the temporary folder. If this check fails, Qt Test runs
    // none of the tests.
    void initTestCase() { QVERIFY(m_home.isValid()); }

    void init()
    {
        QFile::remove(defaultConfig());
        QFile::remove(otherConfig());
    }

    void optionsBeforeAndAfter_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("command"); // %URL% is the scripted server
        QTest::addColumn<int>("answers");
        QTest::addColumn<bool>("before");
        QTest::addColumn<QString>("out"); // a pattern stdout must match
        QTest::addColumn<QString>("err"); // one stderr must contain a match of
        QTest::addColumn<QByteArray>("authorization"); // of the last request, when not empty

        // Each case is written once and the loop below makes two rows of it, so 11 cases give 22
        // rows and both positions are held to the same expectations.
        struct Case
        {
            const char *name;
            QStringList options;
            QStringList command;
            Answers answers;
            QString out;
            QString err;
            QByteArray authorization;
        };
        const QString item = u"%URL%/dav/cal/a.ics"_s;
        const QList<Case> cases = {
            { "-v get", { u"-v"_s }, { u"get"_s, item }, Item, u"SUMMARY:Planning"_s,
                u"^GET http://127.0.0.1:\\d+/dav/cal/a.ics 200 \\d+ \\d+ms$"_s, {} },
            { "-vv list", { u"-vv"_s }, { u"list"_s, u"%URL%/dav/cal/"_s }, Listing, u"a.ics"_s,
                u"^< Content-Type: text/xml"_s, {} },
            { "--json discover", { u"--json"_s },
                { u"discover"_s, u"%URL%/dav/"_s, u"--protocol"_s, u"caldav"_s }, Collections, u"^\\{\\n"_s,
                QString(), {} },
            { "--quiet list", { u"--quiet"_s }, { u"list"_s, u"%URL%/dav/cal/"_s }, Listing, u"^$"_s,
                QString(), {} },
            { "-q get", { u"-q"_s }, { u"get"_s, item }, Item, u"^$"_s, QString(), {} },
            { "--user get", { u"--user"_s, u"alice"_s }, { u"get"_s, item }, Item, u"SUMMARY:Planning"_s,
                QString(), basic(u"alice"_s, secret) },
            { "--user= get", { u"--user=alice"_s }, { u"get"_s, item }, Item, u"SUMMARY:Planning"_s,
                QString(), basic(u"alice"_s, secret) },
            { "-a discover", { u"-a"_s, u"work"_s }, { u"discover"_s, u"--protocol"_s, u"caldav"_s },
                Collections, u"Work"_s, QString(), basic(u"bob"_s, secret) },
            { "--config -a get", { u"--config"_s, u"%OTHER%"_s, u"-a"_s, u"other"_s },
                { u"get"_s, u"/dav/cal/a.ics"_s }, Item, u"SUMMARY:Planning"_s, QString(),
                basic(u"carol"_s, secret) },
            { "--config accounts", { u"--config"_s, u"%OTHER%"_s }, { u"accounts"_s }, Nothing,
                u"\\nother "_s, QString(), {} },
            { "--timeout -v get", { u"--timeout"_s, u"5"_s, u"-v"_s }, { u"get"_s, item }, Item,
                u"SUMMARY:Planning"_s, u"^GET "_s, {} },
        };
        for (const Case &c : cases) {
            for (const bool before : { true, false }) {
                // addRow() formats the row name like printf, for example "-v get before". The enum
                // goes in as an int because the column was declared as one.
                QTest::addRow("%s %s", c.name, before ? "before" : "after")
                    << c.options << c.command << int(c.answers) << before << c.out << c.err
                    << c.authorization;
            }
        }
    }

    // git, khal and vdirsyncer take their global options before the command;
    // so does quenor, and after it as ever.
    void optionsBeforeAndAfter()
    {
        QFETCH(QStringList, options);
        QFETCH(QStringList, command);
        QFETCH(int, answers);
        QFETCH(bool, before);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QByteArray, authorization);
        ScriptedServer server;
        QVERIFY(server.listen());
        // Over plain http the password goes only in answer to a challenge.
        server.setChallengeAnonymous(!authorization.isEmpty());
        serve(server, answers);
        // The URL of "/" ends in a slash. It is cut off because the placeholders are followed by
        // one of their own, as in "%URL%/dav/".
        const QString root = server.url(u"/"_s).toString().chopped(1);
        // Both files exist in every row and name different users, bob here and carol in the other
        // one. The user in the Authorization header therefore shows which file and account the
        // tool went by.
        QVERIFY(writeFile(defaultConfig(), "[work]\nurl = " + root.toUtf8() + "/dav/\nuser = bob\n"));
        QVERIFY(writeFile(otherConfig(), "[other]\nurl = " + root.toUtf8() + "/dav/\nuser = carol\n"));
        options = substituted(options, u"%OTHER%"_s, otherConfig());
        command = substituted(command, u"%URL%"_s, root);
        // The only difference between the two rows of a case: the same words, with the options in
        // front or at the end.
        const QStringList args = before ? options + command : command + options;

        const ToolResult result = runTool(args, secret);
        QVERIFY2(result.exitCode == 0, qPrintable(args.join(u' ') + u"\n"_s + result.all()));
        const QString stdoutText = QString::fromUtf8(result.out);
        QVERIFY2(QRegularExpression(out).match(stdoutText).hasMatch(), qPrintable(stdoutText));
        if (!err.isEmpty()) {
            // With MultilineOption, ^ and $ match at each line, so a pattern can pick one line out
            // of a longer log. The stdout pattern above goes without it, so there ^ means the
            // start of the whole output.
            QVERIFY2(QRegularExpression(err, QRegularExpression::MultilineOption)
                         .match(QString::fromUtf8(result.err))
                         .hasMatch(),
                result.err.constData());
        }
        if (!authorization.isEmpty()) {
            // Guards the call to last(), which must not be made on an empty list.
            QVERIFY(server.requestCount() > 0);
            // The last request counts because the first may have gone out without a password and
            // drawn the challenge.
            QCOMPARE(server.requests().last().header("Authorization"), authorization);
        }
        // This pattern marks the quiet cases. They must leave stderr empty as well, which a row
        // cannot say through its err column, since an empty one means no check.
        if (out == "^$"_L1)
            QVERIFY2(result.err.isEmpty(), result.err.constData());
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        // The option exists but belongs to sync, so the message has to say where it goes instead
        // of calling it unknown.
        QTest::newRow("a command's own option before it")
            << QStringList { u"--dry-run"_s, u"sync"_s, u"http://127.0.0.1:1/"_s, u"dir"_s }
            << u"--dry-run is an option of sync: put it after the command"_s;
        QTest::newRow("unknown option before the command") << QStringList { u"--frobnicate"_s, u"list"_s,
            u"http://127.0.0.1:1/"_s } << u"unknown option --frobnicate"_s;
        // The option is the last word, so there is nothing left to take as its value.
        QTest::newRow("global option without its value")
            << QStringList { u"--user"_s } << u"option --user needs NAME"_s;
        QTest::newRow("options and no command")
            << QStringList { u"-v"_s, u"--json"_s } << u"no command given"_s;
        // One option stands before the command and the other after it, so the clash has to be
        // noticed across both positions.
        QTest::newRow("--json and --quiet")
            << QStringList { u"--json"_s, u"accounts"_s, u"--quiet"_s } << u"--json and --quiet exclude"_s;
    }

    // A wrong command line ends with 1, apart from 2 for a failed request or an unusable config
    // file and 3 for a conflict in the other tests. The reason goes to stderr and stdout stays
    // empty.
    void usageErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const ToolResult result = runTool(args);
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
        QVERIFY(result.out.isEmpty());
    }

    void quiet_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<int>("answers");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("err"); // stderr must contain it; empty: stderr is empty
        QTest::newRow("list") << QStringList { u"list"_s, u"%URL%/dav/cal/"_s } << int(Listing) << 0
                              << QString();
        // An empty listing is a success, so --quiet must also hold back any remark that there is
        // nothing to show.
        QTest::newRow("list, no items")
            << QStringList { u"list"_s, u"%URL%/dav/cal/"_s } << int(EmptyListing) << 0 << QString();
        QTest::newRow("get, no etag line")
            << QStringList { u"get"_s, u"%URL%/dav/cal/a.ics"_s } << int(Item) << 0 << QString();
        QTest::newRow("get fails") << QStringList { u"get"_s, u"%URL%/dav/cal/a.ics"_s } << int(NotFound) << 2
                                   << u"quenor: "_s;
        // "-" makes put read the body from standard input, which quiet() fills with the planning
        // event. After the 412 the server's copy is on offer, but stdout must stay empty and the
        // status must be 3.
        QTest::newRow("put conflict, no server copy on stdout")
            << QStringList { u"put"_s, u"%URL%/dav/cal/a.ics"_s, u"-"_s, u"--if-match"_s, u"\"e1\""_s }
            << int(Conflict) << 3 << u"quenor: "_s;
        // --quiet does not cancel a log that was asked for with -v; the request line still appears
        // on stderr.
        QTest::newRow("the -v log stays")
            << QStringList { u"get"_s, u"%URL%/dav/cal/a.ics"_s, u"-v"_s } << int(Item) << 0 << u"GET http"_s;
    }

    // Nothing on stdout, only errors on stderr, the exit status unchanged.
    void quiet()
    {
        QFETCH(QStringList, command);
        QFETCH(int, answers);
        QFETCH(int, exitCode);
        QFETCH(QString, err);
        ScriptedServer server;
        QVERIFY(server.listen());
        serve(server, answers);
        const QStringList args = substituted(command, u"%URL%"_s, server.url(u"/"_s).toString().chopped(1))
            + QStringList { u"--quiet"_s };
        QProcessEnvironment env;
        env.insert(u"XDG_CONFIG_HOME"_s, m_home.filePath(u"config"_s));
        // Bypasses the class's own runTool(), which passes no input: the put row needs the event
        // there as its body. The other rows get it too.
        const ToolResult result = QuenorTest::runTool(args, QString(), planning, env);
        QVERIFY2(result.exitCode == exitCode, qPrintable(result.all()));
        QVERIFY2(result.out.isEmpty(), result.out.constData());
        if (err.isEmpty())
            QVERIFY2(result.err.isEmpty(), result.err.constData());
        else
            QVERIFY2(result.err.contains(err.toUtf8()), result.err.constData());
        // A tool that gave up before it sent anything could be silent as well; this makes sure
        // that the server was really asked.
        QVERIFY(server.requestCount() > 0);
    }

    // For cron: a sync that went well says nothing; a conflict and a failure
    // are still said on stderr, with their exit status.
    void quietSync()
    {
        // A developer without Radicale gets a skipped test. In CI the same lack is a failure,
        // since a skip there could go unnoticed.
        if (!DavServerProcess::isInstalled(DavServerProcess::Radicale)) {
            if (qEnvironmentVariable("CI") == "true"_L1)
                QFAIL("Radicale is needed in CI");
            QSKIP("Radicale is not installed");
        }
        DavServerProcess radicale(DavServerProcess::Radicale);
        QString whyNot;
        QVERIFY2(radicale.start(&whyNot), qPrintable(whyNot));
        // The server needs one event before the first sync; 201 confirms that it was newly
        // created.
        QCOMPARE(rawRequest("PUT", radicale.url(u"/alice/calendar/planning.ics"_s), planning,
                     { { "Content-Type", "text/calendar" } })
                     .status,
            201);
        const QString mirror = m_home.filePath(u"quiet-mirror"_s);
        // All three runs use these same words and the same mirror, so the later ones build on what
        // the first one left behind.
        const QStringList sync = { u"--quiet"_s, u"sync"_s, radicale.rootUrl(false).toString(), mirror,
            u"--user"_s, u"alice"_s };

        const ToolResult first = runTool(sync, radicale.password());
        QVERIFY2(first.exitCode == 0, qPrintable(first.all()));
        QVERIFY2(first.out.isEmpty() && first.err.isEmpty(), qPrintable(first.all()));
        const QString file = mirror + u"/calendar/planning.ics"_s;
        // Silence alone would prove little. The downloaded file shows that the quiet run did its
        // work, and the next step needs it to edit.
        QVERIFY(QFile::exists(file));

        // Changed on both sides.
        QByteArray mine = planning;
        // Only the summary changes and the UID stays, so both sides hold different versions of one
        // event and neither can simply replace the other.
        mine.replace("SUMMARY:Planning", "SUMMARY:Planning (mine)");
        QVERIFY(writeFile(file, mine));
        QByteArray theirs = planning;
        theirs.replace("SUMMARY:Planning", "SUMMARY:Planning (theirs)");
        const int replaced = rawRequest("PUT", radicale.url(u"/alice/calendar/planning.ics"_s), theirs,
            { { "Content-Type", "text/calendar" } })
                                 .status;
        // A PUT over an existing item may be answered with 204 or 201; both mean that the changed
        // copy is in place.
        QVERIFY2(replaced == 201 || replaced == 204, qPrintable(QString::number(replaced)));
        const ToolResult conflict = runTool(sync, radicale.password());
        QVERIFY2(conflict.exitCode == 3, qPrintable(conflict.all()));
        QVERIFY2(conflict.out.isEmpty(), conflict.out.constData());
        // The conflict is named by its path inside the mirror, folder and file, not by the full
        // local path.
        QVERIFY2(conflict.err.contains("conflict: calendar/planning.ics"), conflict.err.constData());

        // With the server gone, the next run fails to connect. That has to end with 2 and a
        // message on stderr, while --timeout bounds the wait.
        radicale.stop();
        const ToolResult failure
            = runTool(sync + QStringList { u"--timeout"_s, u"5"_s }, radicale.password());
        QVERIFY2(failure.exitCode == 2, qPrintable(failure.all()));
        QVERIFY2(failure.out.isEmpty(), failure.out.constData());
        QVERIFY2(failure.err.startsWith("quenor: "), failure.err.constData());
    }

    void configFile_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << u"%HOME%/nowhere/config.ini"_s << u"there is no such file"_s;
        // The path exists but is a directory, so checking for existence alone would not be enough
        // to give this message.
        QTest::newRow("a folder") << u"%HOME%"_s << u"it is a folder"_s;
    }

    // A config file named on purpose must be there: exit 2, nothing sent.
    void configFile()
    {
        QFETCH(QString, file);
        QFETCH(QString, message);
        // The rows are plain text, so the temporary folder is filled in here. The same path is
        // later looked for in the message.
        file.replace(u"%HOME%"_s, m_home.path());
        ScriptedServer server;
        QVERIFY(server.listen());
        // The default file has the account; it is not read instead.
        QVERIFY(writeFile(defaultConfig(), "[work]\nurl = " + server.url(u"/dav/"_s).toEncoded() + "\n"));
        // Tries --config before a command that would contact the server and after one that lists
        // accounts; both must stop at the file.
        for (const QStringList &args :
            { QStringList { u"--config"_s, file, u"discover"_s, u"-a"_s, u"work"_s },
                QStringList { u"accounts"_s, u"--config"_s, file } }) {
            const ToolResult result = runTool(args);
            QCOMPARE(result.exitCode, 2);
            QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
            QVERIFY2(result.err.contains(file.toUtf8()), result.err.constData());
            QVERIFY(result.out.isEmpty());
        }
        // The default file's account points at this server, so a single request would mean that
        // the tool had fallen back to it.
        QCOMPARE(server.requestCount(), 0);
    }

    // Several ways to ask for help, general and for one command, including a global option in
    // front of --help. Each must name the same password sources.
    void helpNamesPasswordSources_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("help") << QStringList { u"help"_s };
        QTest::newRow("--help") << QStringList { u"--help"_s };
        QTest::newRow("help get") << QStringList { u"help"_s, u"get"_s };
        QTest::newRow("sync --help") << QStringList { u"sync"_s, u"--help"_s };
        QTest::newRow("-v --help before") << QStringList { u"-v"_s, u"--help"_s };
    }

    void helpNamesPasswordSources()
    {
        QFETCH(QStringList, args);
        const ToolResult result = runTool(args);
        QCOMPARE(result.exitCode, 0);
        // Joins wrapped lines and shrinks runs of spaces to one, so a phrase such as "account's
        // password-command or password" is found even where the help breaks it across lines.
        const QString text = QString::fromUtf8(result.out).simplified();
        for (const QString &source :
            { u"QUENOR_PASSWORD"_s, u"QUENOR_TOKEN"_s, u"--password-file"_s, u"--password-command"_s,
                u"account's password-command or password"_s, u"prompt"_s, u"--bearer-command"_s })
            QVERIFY2(text.contains(source), qPrintable(source + u" not in:\n"_s + text));
    }

    // The examples of help sync: a first sync, cron with --quiet, khal; each
    // one a command line the tool takes.
    void helpSyncExamples()
    {
        const ToolResult result = runTool({ u"help"_s, u"sync"_s });
        QCOMPARE(result.exitCode, 0);
        const QString text = QString::fromUtf8(result.out);
        // indexOf() gives -1 when the heading is missing. From here on only the text after the
        // heading is searched, so a mention of --quiet or khal further up does not count.
        const qsizetype examples = text.indexOf(u"\nExamples:\n"_s);
        QVERIFY2(examples > 0, qPrintable(text));
        const QString part = text.mid(examples);
        QVERIFY(part.contains(u"--quiet"_s));
        QVERIFY(part.contains(u"khal"_s));
        QVERIFY(part.contains(u"type = calendar"_s));
        int commands = 0;
        // Takes indented lines in which up to five words come before "quenor", enough for the five
        // time fields of a crontab entry. "  0 * * * * quenor sync URL dir --quiet" yields "sync
        // URL dir --quiet".
        static const QRegularExpression commandLine(
            u"^ +(?:\\S+ ){0,5} *quenor (.+)$"_s, QRegularExpression::MultilineOption);
        for (const auto &match : commandLine.globalMatch(part)) {
            ++commands;
            // The tool parses every option before it looks at --help.
            const QStringList words = match.captured(1).split(u' ', Qt::SkipEmptyParts);
            // The added --help keeps an example from really syncing, while exit status 0 still
            // shows that its options were accepted.
            const ToolResult parsed = runTool(words + QStringList { u"--help"_s });
            QVERIFY2(parsed.exitCode == 0, qPrintable(match.captured(0) + u"\n"_s + parsed.all()));
        }
        // Without a minimum, a change in the help's layout that the pattern no longer matches
        // would skip the loop and pass unnoticed.
        QVERIFY2(commands >= 3, qPrintable(part));
    }
};

// Starts the tests with a QCoreApplication, so no display is needed. The moc file is included
// below because the Q_OBJECT class is declared in a source file rather than a header.
QTEST_GUILESS_MAIN(TestToolGlobalOptions)
#include "tst_toolglobaloptions.moc"
