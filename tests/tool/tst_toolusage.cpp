// The tool as a new user meets it: --version, the help of every command, the
// accounts file with password commands, and the request log of -v and -vv.
#include "davserverprocess.h"
#include "scriptedserver.h"
#include "toolrunner.h"

#include <Quenor/version.h>

#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace QuenorTest;

namespace {

// Holds a colon and a slash on purpose: the first also separates user and password in Basic
// authentication, the second has a meaning in URLs. Tests compare the header made from it and
// search the output for it.
const QString secret = u"Us4ge:s3cr/et"_s;

// The help tests go through this list, so a command is covered by them once its name is here.
const QStringList commandNames = { u"discover"_s, u"list"_s, u"get"_s, u"fetch"_s, u"put"_s, u"delete"_s,
    u"rmcol"_s, u"set"_s, u"principals"_s, u"sync"_s, u"accounts"_s };

// The line breaks matter: verboseLogOfCompressedAnswer() looks for logged lines that begin with
// the opening multistatus tag and with the closing prop tag.
const QByteArray oneCalendar = R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:response><d:href>/dav/cal/</d:href>
<d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype><d:displayname>Work</d:displayname>
</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)";

// `data` in gzip framing (RFC 1952): Qt's zlib stream without its
// framing, CRC-32 and length after.
QByteArray gzipped(const QByteArray &data)
{
    // qCompress puts four bytes with the uncompressed length before the zlib stream; they belong
    // to Qt and not to zlib, so they go first.
    const QByteArray zlib = qCompress(data).mid(4);
    // The CRC-32 of gzip, computed bit by bit: it starts with all bits set and is inverted at the
    // end.
    quint32 crc = 0xffffffffu;
    for (const char byte : data) {
        crc ^= quint8(byte);
        // 0u - (crc & 1u) is a mask: all ones when the lowest bit is set and zero when it is not.
        // The polynomial is therefore mixed in for a set bit alone, without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    // The length has to be given, because the header contains zero bytes and a plain string
    // constructor would stop at the first of them.
    QByteArray out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    // A zlib stream is a two-byte header, the deflate data and a four-byte checksum. gzip wants
    // the deflate data alone, so 2 + 4 = 6 bytes are dropped: of a stream of 100 bytes, the 94
    // from offset 2 on are kept.
    out += zlib.mid(2, zlib.size() - 6);
    // Both numbers go out with the lowest byte first, so 0x12345678 is written as 78 56 34 12. The
    // length is that of the uncompressed data.
    for (const quint32 value : { crc, quint32(data.size()) }) {
        for (int i = 0; i < 4; ++i)
            out += char((value >> (8 * i)) & 0xff);
    }
    return out;
}

} // namespace

// Runs the tool as a process and judges it by exit status, output and, where a ScriptedServer
// stands in for the network, by the requests that arrive there. Tests write an accounts file below
// m_home with writeConfig() and start the tool through runTool(), which points it to that folder;
// init() deletes the file again before each test and each data row. The scripted answers are
// queued before the tool starts, since it needs them while the test waits for it. vdirReaders()
// uses a real Radicale server and two other programs instead.
class TestToolUsage : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;

    QString configFile() const { return m_home.filePath(u"config/quenor/config.ini"_s); }

    // Replaces the accounts file and sets its permissions. The default mode is private because the
    // tool refuses a file that holds a password and can be read by others. A failed check in here
    // returns from this helper alone: the test is marked as failed, but its next lines still run.
    void writeConfig(const QByteArray &text, int mode = 0600)
    {
        QDir().mkpath(m_home.filePath(u"config/quenor"_s));
        QFile file(configFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        // chmod sets the mode exactly, whatever the umask took away when the file was created.
        QCOMPARE(::chmod(QFile::encodeName(configFile()).constData(), mode), 0);
    }

    // Runs the tool with the test's config folder, without QUENOR_PASSWORD
    // unless given, and without a terminal.
    ToolResult runTool(const QStringList &args, const QString &password = QString())
    {
        // This method hides the function of the same name in QuenorTest, so that one is called
        // with its namespace.
        QProcessEnvironment env;
        env.insert(u"XDG_CONFIG_HOME"_s, m_home.filePath(u"config"_s));
        // Calls that may reach a server get --timeout 5, so that one without an answer ends soon.
        // The help command and --version take no such option; "discover --help" does get it.
        const bool network = !args.isEmpty() && args.first() != "help"_L1 && args.first() != "--version"_L1;
        return QuenorTest::runTool(
            network ? args + QStringList { u"--timeout"_s, u"5"_s } : args, password, QByteArray(), env);
    }

    // Runs another program (khal, khard) with HOME and the XDG folders in the
    // test's folder.
    ToolResult runProgram(const QString &program, const QStringList &args)
    {
        QProcess process;
        // Starts from the real environment, since the programs need PATH and the like, and then
        // moves the home and XDG folders so that the user's own settings and data are neither read
        // nor changed.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *variable : { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" })
            env.insert(QString::fromLatin1(variable), m_home.filePath(QString::fromLatin1(variable)));
        // The expected output has clock times in it, so the time zone must not depend on the
        // machine.
        env.insert(u"TZ"_s, u"UTC"_s);
        env.insert(u"LC_ALL"_s, u"C.UTF-8"_s);
        process.setProcessEnvironment(env);
        // A program that asks a question reads end of file instead of waiting for an answer.
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(program, args);
        ToolResult result;
        // This is also reached when the program could not be started. The second wait lets the
        // killed process end before the QProcess object is destroyed.
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished();
            result.err = "test: " + program.toUtf8() + " did not finish";
            return result;
        }
        // The exit code means nothing after a crash, so -1 takes its place and no check for 0 can
        // pass.
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

    // The value of an Authorization header for Basic authentication. The tests cut off its first
    // six characters, "Basic " with the space, when they search the output for the encoded
    // credentials.
    static QByteArray basic(const QString &user, const QString &password)
    {
        return "Basic " + (user + u':' + password).toUtf8().toBase64();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(QFile::exists(QStringLiteral(QUENOR_TOOL_PATH)));
    }

    // Qt Test calls this before every test function and every data row, so an account written by
    // one is not found by the next.
    void init() { QFile::remove(configFile()); }

    void version()
    {
        const ToolResult result = runTool({ u"--version"_s });
        QCOMPARE(result.exitCode, 0);
        // The tool's output is compared with the version in the header, and then the library's own
        // answer with the same header. A header and library of different versions would fail here.
        QCOMPARE(QString::fromUtf8(result.out), u"quenor %1\n"_s.arg(QStringLiteral(QUENOR_VERSION_STRING)));
        QCOMPARE(Quenor::versionString(), QStringLiteral(QUENOR_VERSION_STRING));
        QVERIFY(QRegularExpression(u"^\\d+\\.\\d+\\.\\d+$"_s).match(Quenor::versionString()).hasMatch());
    }

    void helpOfEveryCommand_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("asOption");
        // Two rows for each command: "help sync" and "sync --help" must both pass the same checks.
        for (const QString &command : commandNames) {
            QTest::addRow("help %s", qPrintable(command)) << command << false;
            QTest::addRow("%s --help", qPrintable(command)) << command << true;
        }
    }

    // The synopsis, and every option of the synopsis and of all commands,
    // each with a description.
    void helpOfEveryCommand()
    {
        QFETCH(QString, command);
        QFETCH(bool, asOption);
        const ToolResult result
            = runTool(asOption ? QStringList { command, u"--help"_s } : QStringList { u"help"_s, command });
        QCOMPARE(result.exitCode, 0);
        const QString text = QString::fromUtf8(result.out);
        const QStringList lines = text.split(u'\n');
        QVERIFY2(lines.first().startsWith(u"Usage: quenor "_s + command), qPrintable(text));

        QStringList listed;
        // Matches an option with its description: two spaces, perhaps a short form, the name,
        // perhaps a value, then at least two spaces and some text. "  -a, --account NAME  Text"
        // gives -a and --account. An option without a description does not match and is reported
        // as missing.
        static const QRegularExpression optionLine(u"^  (?:(-\\w), )?(--?[\\w-]+)(?: [^ ].*?)?  +\\S"_s);
        for (const QString &line : lines.mid(1)) {
            const auto match = optionLine.match(line);
            if (match.hasMatch())
                listed << match.captured(1) << match.captured(2);
        }
        static const QRegularExpression synopsisOption(u"--[\\w-]+"_s);
        // The options that every command has to describe. The long options found in the command's
        // own synopsis are added below, so an option named there cannot go without a description.
        QStringList wanted = { u"--json"_s, u"--timeout"_s, u"-v"_s, u"--verbose"_s, u"-vv"_s, u"--account"_s,
            u"-a"_s, u"--user"_s, u"--password-file"_s, u"--password-command"_s };
        for (const auto &match : synopsisOption.globalMatch(lines.first()))
            wanted.append(match.captured());
        for (const QString &option : std::as_const(wanted))
            QVERIFY2(listed.contains(option), qPrintable(option + u" missing or undescribed in:\n"_s + text));
    }

    void helpOverview()
    {
        const ToolResult result = runTool({ u"help"_s });
        QCOMPARE(result.exitCode, 0);
        for (const QString &command : commandNames)
            QVERIFY2(result.out.contains(u"quenor %1"_s.arg(command).toUtf8()), qPrintable(command));
        // Asking for help on an unknown command is a usage error, not the overview again.
        QCOMPARE(runTool({ u"help"_s, u"frobnicate"_s }).exitCode, 1);
    }

    // The account's URL, user and password command are taken; options on the
    // command line win.
    void account_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("password"); // QUENOR_PASSWORD
        QTest::addColumn<QByteArray>("authorization");
        // In the file the command reads printf '%s\n' and the password. It prints a line break at
        // the end, which must not become part of the password, as the expected header shows.
        const QByteArray plain = "[work]\nurl = %URL%\nuser = alice\npassword-command = printf '%s\\n' "
            + secret.toUtf8() + "\n";
        QTest::newRow("from the account") << plain << QStringList() << QString() << basic(u"alice"_s, secret);
        // Here `extra` names the account itself, so account() leaves out its own --account.
        QTest::newRow("short option")
            << plain << QStringList { u"-a"_s, u"work"_s } << QString() << basic(u"alice"_s, secret);
        // The user alone is replaced; the password still comes from the account's command.
        QTest::newRow("--user wins") << plain << QStringList { u"--user"_s, u"bob"_s } << QString()
                                     << basic(u"bob"_s, secret);
        QTest::newRow("--password-command wins")
            << plain << QStringList { u"--password-command"_s, u"echo other"_s } << QString()
            << basic(u"alice"_s, u"other"_s);
        QTest::newRow("QUENOR_PASSWORD wins")
            << plain << QStringList() << u"fromenv"_s << basic(u"alice"_s, u"fromenv"_s);
        // Two things in one row: the right section is found behind a comment and another account,
        // and of the two lines printed the first alone is the password.
        QTest::newRow("explicit shell") << QByteArray(
            "# comment\n[other]\nurl = http://127.0.0.1:1/\n\n[work]\nurl = %URL%\nuser = alice\n"
            "password-command = sh -c 'echo first; echo second'\n")
                                        << QStringList() << QString() << basic(u"alice"_s, u"first"_s);
        // Accepted because writeConfig() makes the file private by default; accountErrors() has
        // the cases where others can read it.
        QTest::newRow("stored in a private file")
            << QByteArray("[work]\nurl = %URL%\nuser = alice\npassword = kept\n") << QStringList()
            << QString() << basic(u"alice"_s, u"kept"_s);
    }

    void account()
    {
        QFETCH(QByteArray, config);
        QFETCH(QStringList, extra);
        QFETCH(QString, password);
        QFETCH(QByteArray, authorization);
        ScriptedServer server;
        QVERIFY(server.listen());
        // Over plain http the password goes only in answer to a challenge.
        server.setChallengeAnonymous(true);
        server.enqueue(QuenorTest::CannedResponse::multistatus(oneCalendar));
        server.enqueue(QuenorTest::CannedResponse::multistatus(oneCalendar));
        // The server's port is known once it listens, so the account's URL is filled in here and
        // not in the data table.
        writeConfig(config.replace("%URL%", server.url(u"/dav/"_s).toEncoded()));
        const QStringList accountOption
            = extra.contains(u"-a"_s) ? QStringList() : QStringList { u"--account"_s, u"work"_s };
        // No URL: the account's.
        const ToolResult result = runTool(
            QStringList { u"discover"_s, u"--protocol"_s, u"caldav"_s, u"--json"_s } + accountOption + extra,
            password);
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
        QVERIFY(server.requestCount() > 0);
        QCOMPARE(server.requests().first().path(), QByteArray("/dav/"));
        QCOMPARE(server.requests().first().header("Authorization"), authorization);
        // Base64 is easily turned back, so the encoded credentials must stay out of the output
        // just like the password.
        QVERIFY(!result.all().contains(QString::fromUtf8(authorization.mid(6))));
    }

    // The account's protocol unless --protocol is given.
    void accountProtocol_data()
    {
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QByteArray>("asked");
        QTest::newRow("the account's") << QStringList() << QByteArray("addressbook-home-set");
        QTest::newRow("--protocol wins")
            << QStringList { u"--protocol"_s, u"caldav"_s } << QByteArray("calendar-home-set");
    }

    void accountProtocol()
    {
        QFETCH(QStringList, extra);
        QFETCH(QByteArray, asked);
        ScriptedServer server;
        QVERIFY(server.listen());
        writeConfig("[work]\nurl = " + server.url(u"/dav/"_s).toEncoded() + "\nprotocol = carddav\n");
        // No answer is queued and the exit status does not matter: the requests alone show which
        // protocol the tool took.
        runTool(QStringList { u"discover"_s, u"-a"_s, u"work"_s } + extra);
        QVERIFY(server.requestCount() > 0);
        const QList<RecordedRequest> requests = server.requests();
        // Requests that ask for no home set are let through; one that asks for the other
        // protocol's home set fails.
        QVERIFY2(std::all_of(requests.cbegin(), requests.cend(),
                     [&asked](const RecordedRequest &r) {
                         return !r.body.contains("home-set") || r.body.contains(asked);
                     }),
            requests.first().body.constData());
        // The check above would also pass if no home set had been asked for at all, so one request
        // must ask for the right one.
        QVERIFY(std::any_of(requests.cbegin(), requests.cend(), [&asked](const RecordedRequest &r) {
            return r.body.contains(asked);
        }));
    }

    void accountPathOnItsServer()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(200, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", { { "ETag", "\"e1\"" } });
        writeConfig("[work]\nurl = " + server.url(u"/dav/"_s).toEncoded() + "\n");
        // The path is resolved against the account's URL. It begins with a slash and so replaces
        // /dav/: the request goes to /dav/cal/a.ics, not to /dav/dav/cal/a.ics.
        const ToolResult result = runTool({ u"get"_s, u"/dav/cal/a.ics"_s, u"-a"_s, u"work"_s });
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
        QCOMPARE(server.requests().value(0).path(), QByteArray("/dav/cal/a.ics"));
    }

    void accountErrors_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("message");
        QTest::newRow("no such account")
            << QByteArray("[home]\nurl = http://127.0.0.1:1/\n") << 0600 << u"no account work"_s;
        QTest::newRow("unknown key") << QByteArray("[work]\nurl = http://127.0.0.1:1/\npasword = x\n") << 0600
                                     << u"line 3: unknown key pasword"_s;
        // The password stands in home while the account asked for is work. The file is refused all
        // the same: its permissions count for all accounts in it.
        QTest::newRow("password readable by others")
            << QByteArray("[home]\npassword = x\n[work]\nurl = http://127.0.0.1:1/\n") << 0644
            << u"use password-command"_s;
        QTest::newRow("password readable by the group")
            << QByteArray("[work]\nurl = http://127.0.0.1:1/\nuser = a\npassword = x\n") << 0640
            << u"use password-command"_s;
        // The mode 0644 is allowed here, as the file holds a command and no password. The failure
        // must come from the command.
        QTest::newRow("command fails")
            << QByteArray("[work]\nurl = %URL%\nuser = a\npassword-command = false\n") << 0644
            << u"password command false failed (exit status 1)"_s;
        // The message names the program, sh, and the status it ended with, 3.
        QTest::newRow("command in a shell fails")
            << QByteArray("[work]\nurl = %URL%\nuser = a\npassword-command = sh -c 'exit 3'\n") << 0644
            << u"password command sh failed (exit status 3)"_s;
        // The program is named by its file name, without the folder it was looked for in.
        QTest::newRow("command missing")
            << QByteArray("[work]\nurl = %URL%\nuser = a\npassword-command = /nonexistent/pass show x\n")
            << 0644 << u"cannot run the password command pass"_s;
        // The command succeeds but prints nothing. An empty password is not used as if it were
        // one.
        QTest::newRow("command prints nothing")
            << QByteArray("[work]\nurl = %URL%\nuser = a\npassword-command = true\n") << 0644
            << u"printed no password"_s;
    }

    // Refused clearly, and nothing is sent.
    void accountErrors()
    {
        QFETCH(QByteArray, config);
        QFETCH(int, mode);
        QFETCH(QString, message);
        ScriptedServer server;
        QVERIFY(server.listen());
        writeConfig(config.replace("%URL%", server.url(u"/dav/"_s).toEncoded()), mode);
        const ToolResult result = runTool({ u"discover"_s, u"-a"_s, u"work"_s });
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
        // Each of these errors has to be found before the first request, so that nothing goes out
        // with a wrong or missing password.
        QCOMPARE(server.requestCount(), 0);
    }

    void listAccounts()
    {
        // zeta is written before alpha, so the order expected below comes from sorting. Each
        // account hides something different: one has a password in its URL and another in its
        // password key, the other has a command whose text must not be shown.
        writeConfig("[zeta]\nurl = https://bob:pw@dav.example.org/\nuser = bob\npassword = hidden1\n"
                    "[alpha]\nurl = https://dav.example.net/\nuser = alice\nprotocol = carddav\n"
                    "password-command = pass show hidden2\ndir = /tmp/mirror\n");
        const ToolResult table = runTool({ u"accounts"_s });
        QVERIFY2(table.exitCode == 0, qPrintable(table.all()));
        const QStringList lines = QString::fromUtf8(table.out).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines.at(1).startsWith(u"alpha "_s));
        QVERIFY(lines.at(2).startsWith(u"zeta "_s));
        // Aligned: every column starts where its header does.
        QCOMPARE(lines.at(1).indexOf(u"https://dav.example.net/"_s), lines.at(0).indexOf(u"URL"_s));
        QCOMPARE(lines.at(2).indexOf(u"https://dav.example.org/"_s), lines.at(0).indexOf(u"URL"_s));
        for (const char *hidden : { "hidden1", "hidden2", "pw@" })
            QVERIFY2(!table.out.contains(hidden), table.out.constData());

        const ToolResult json = runTool({ u"accounts"_s, u"--json"_s });
        QCOMPARE(json.exitCode, 0);
        const QJsonArray accounts = QJsonDocument::fromJson(json.out).object().value(u"accounts"_s).toArray();
        QCOMPARE(accounts.size(), 2);
        // JSON tells where a password comes from, "command" or "stored", and not the password or
        // the command.
        QCOMPARE(accounts.at(0).toObject().value(u"password"_s).toString(), u"command"_s);
        QCOMPARE(accounts.at(1).toObject().value(u"password"_s).toString(), u"stored"_s);
        QCOMPARE(accounts.at(0).toObject().value(u"dir"_s).toString(), u"/tmp/mirror"_s);
        for (const char *hidden : { "hidden1", "hidden2", "pw@" })
            QVERIFY2(!json.out.contains(hidden), json.out.constData());
    }

    // Tables come sorted by name, in aligned columns.
    void sortedTable()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        QByteArray collections
            = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)";
        for (const QByteArray &name :
            { QByteArray("zeta"), QByteArray("Alpha"), QByteArray("beta long name") }) {
            // The path uses the first four letters of the name, /dav/zeta/, /dav/Alph/ and
            // /dav/beta/, which keeps the spaces of the long name out of the href.
            collections += "<d:response><d:href>/dav/" + name.left(4)
                + "/</d:href><d:propstat><d:prop><d:resourcetype>"
                  "<d:collection/><c:calendar/></d:resourcetype><d:displayname>"
                + name
                + "</d:displayname></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
        }
        collections += "</d:multistatus>";
        server.enqueue(QuenorTest::CannedResponse::multistatus(collections));
        server.enqueue(QuenorTest::CannedResponse::multistatus(collections));
        const ToolResult result
            = runTool({ u"discover"_s, server.url(u"/dav/"_s).toString(), u"--protocol"_s, u"caldav"_s });
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
        const QStringList lines = QString::fromUtf8(result.out).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4);
        // Each row's URL must begin where the header's does. The longest name, in the middle row,
        // sets the width, so without padding the shorter ones would be out of line.
        const qsizetype urlColumn = lines.at(0).indexOf(u"URL"_s);
        const QStringList names = { u"Alpha"_s, u"beta long name"_s, u"zeta"_s };
        for (int i = 0; i < 3; ++i) {
            QVERIFY2(lines.at(i + 1).indexOf(names.at(i)) == lines.at(0).indexOf(u"NAME"_s),
                qPrintable(result.all()));
            QCOMPARE(lines.at(i + 1).indexOf(u"http://"_s), urlColumn);
        }
    }

    void verboseLog_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("details");
        QTest::newRow("-v") << QStringList { u"-v"_s } << false;
        QTest::newRow("--verbose") << QStringList { u"--verbose"_s } << false;
        QTest::newRow("-vv") << QStringList { u"-vv"_s } << true;
        // The option given twice must have the same effect as -vv.
        QTest::newRow("-v -v") << QStringList { u"-v"_s, u"-v"_s } << true;
    }

    // One line per request (a redirect is one of its own); with details the
    // headers and bodies, never the password or the session cookie.
    void verboseLog()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, details);
        ScriptedServer server;
        QVERIFY(server.listen());
        // Over plain http the password goes only in answer to a challenge.
        server.setChallengeAnonymous(true);
        // The answers are used in the order they are queued: the redirect first, then the item at
        // its new path.
        server.enqueue(301, QByteArray(), { { "Location", "/cal/b.ics" } });
        // Long enough to be cut in the log. The whole body is 3042 bytes, and this is the size
        // that the request line must show, cut or not.
        const QByteArray body
            = "BEGIN:VCALENDAR\r\nSUMMARY:" + QByteArray(3000, 'x') + "\r\nEND:VCALENDAR\r\n";
        server.enqueue(200, body, { { "ETag", "\"e1\"" }, { "Set-Cookie", "session=T0kenValue" } });
        const ToolResult result = runTool(
            QStringList { u"get"_s, server.url(u"/cal/a.ics"_s).toString(), u"--user"_s, u"alice"_s }
                + options,
            secret);
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
        const QString err = QString::fromUtf8(result.err);
        const QString root = u"http://127.0.0.1:%1"_s.arg(server.port());
        // One request line: method, URL, status or "-", size and time. The option makes ^ and $
        // match at each line. Lines with headers or bodies do not have this form, so the same
        // pattern works for -v and -vv.
        const QRegularExpression line(
            u"^(\\S+) (\\S+) (\\d{3}|-) (\\d+) (\\d+)ms$"_s, QRegularExpression::MultilineOption);
        QStringList requests;
        // The time is matched but left out of the comparison, as it differs from run to run.
        for (const auto &match : line.globalMatch(err))
            requests.append(match.captured(1) + u' ' + match.captured(2) + u' ' + match.captured(3) + u' '
                + match.captured(4));
        // The challenge answered is a request of its own too.
        QCOMPARE(requests,
            QStringList({ u"GET %1/cal/a.ics 401 0"_s.arg(root), u"GET %1/cal/a.ics 301 0"_s.arg(root),
                u"GET %1/cal/b.ics 200 %2"_s.arg(root).arg(body.size()) }));

        // Comparing with `details` tests both ways: these lines must be there with -vv and must be
        // missing with -v. Headers that carry secrets keep their name and show *** as their value.
        QCOMPARE(err.contains(u"> Authorization: ***"_s), details);
        QCOMPARE(err.contains(u"< Set-Cookie: ***"_s), details);
        QCOMPARE(err.contains(u"< ETag: \"e1\""_s), details);
        QCOMPARE(err.contains(u"< SUMMARY:xxx"_s), details);
        if (details) {
            QVERIFY2(err.contains(u"more bytes]"_s), qPrintable(err));
            // Of the 3000 letters fewer than 2100 may appear in a row, so the body was really cut
            // and not just marked as cut.
            QVERIFY(!err.contains(QString(2100, u'x')));
        }
        // The password is looked for as it is and in its encoded form, and the cookie by its
        // value. This holds at both levels of detail.
        QVERIFY(!result.all().contains(secret));
        QVERIFY(!result.all().contains(QString::fromLatin1(basic(u"alice"_s, secret).mid(6))));
        QVERIFY(!result.all().contains(u"T0kenValue"_s));
    }

    // -vv shows a compressed answer as the reader saw it, says that it came
    // compressed and how big it was on the wire; the library's debug lines
    // appear only where the logging rules ask for them.
    void verboseLogOfCompressedAnswer_data()
    {
        QTest::addColumn<QString>("loggingRules");
        QTest::addColumn<bool>("debugLines");
        QTest::newRow("no rules") << QString() << false;
        QTest::newRow("vorn.dav debug on") << u"vorn.dav.debug=true"_s << true;
    }

    void verboseLogOfCompressedAnswer()
    {
        QFETCH(QString, loggingRules);
        QFETCH(bool, debugLines);
        ScriptedServer server;
        QVERIFY(server.listen());
        const QByteArray compressed = gzipped(oneCalendar);
        // With equal sizes, the checks below could not tell the size read from the size on the
        // wire.
        QVERIFY(compressed.size() != oneCalendar.size());
        // The same answer is queued eight times, so the test does not depend on the exact number
        // of requests that discovery makes.
        for (int i = 0; i < 8; ++i) {
            CannedResponse response;
            response.status = 207;
            response.body = compressed;
            response.headers
                = { { "Content-Type", "application/xml; charset=utf-8" }, { "Content-Encoding", "gzip" } };
            server.enqueue(response);
        }
        // The environment needs the logging rules too, so the function in QuenorTest is called
        // directly and the config folder and --timeout are given by hand.
        QProcessEnvironment env;
        env.insert(u"XDG_CONFIG_HOME"_s, m_home.filePath(u"config"_s));
        env.insert(u"QT_LOGGING_RULES"_s, loggingRules);
        const ToolResult result
            = QuenorTest::runTool({ u"discover"_s, server.url(u"/dav/"_s).toString(), u"--protocol"_s,
                                      u"caldav"_s, u"-vv"_s, u"--timeout"_s, u"5"_s },
                QString(), QByteArray(), env);
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
        QVERIFY2(result.out.contains("Work"), qPrintable(result.all()));
        const QString err = QString::fromUtf8(result.err);
        // The size shown is what was read; the wire's follows the encoding.
        QVERIFY2(err.contains(u" 207 %1 "_s.arg(oneCalendar.size())), qPrintable(err));
        // The compressed size is shown in addition to the uncompressed one in the request line,
        // together with the encoding.
        QVERIFY2(err.contains(u"ms (gzip, %1 bytes on the wire)"_s.arg(compressed.size())), qPrintable(err));
        // Each line of the body is logged with "< " before it, so a later line of the XML is
        // checked as well as the first.
        QVERIFY2(err.contains(u"\n< <d:multistatus xmlns:d=\"DAV:\""_s), qPrintable(err));
        QVERIFY2(err.contains(u"\n< </d:prop><d:status>HTTP/1.1 200 OK</d:status>"_s), qPrintable(err));
        QVERIFY(!err.contains(QString::fromLatin1(compressed.left(3))));
        // These words come from the library's debug lines. -vv alone must not switch those on.
        QCOMPARE(err.contains(u"homesets"_s), debugLines);
        QCOMPARE(err.contains(u"PRIVS"_s), debugLines);
    }

    // khal and khard read a fresh mirror: one folder per collection, one
    // .ics or .vcf file per item, the tool's own files hidden.
    void vdirReaders()
    {
        const bool ci = qEnvironmentVariable("CI") == "true"_L1;
        const QString khal = QStandardPaths::findExecutable(u"khal"_s);
        const QString khard = QStandardPaths::findExecutable(u"khard"_s);
        // All three programs are needed, so one missing skips the test, or fails it in CI.
        if (khal.isEmpty() || khard.isEmpty() || !DavServerProcess::isInstalled(DavServerProcess::Radicale)) {
            if (ci)
                QFAIL("khal, khard and Radicale are needed in CI");
            QSKIP("khal, khard or Radicale is not installed");
        }
        DavServerProcess radicale(DavServerProcess::Radicale);
        QString whyNot;
        QVERIFY2(radicale.start(&whyNot), qPrintable(whyNot));
        // A fixed event in UTC, from 09:00 to 10:00 on 10 January 2025. runProgram() and the khal
        // configuration both set UTC, so khal prints exactly these times.
        const QByteArray event
            = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quenor//tests//EN\r\nBEGIN:VEVENT\r\n"
              "UID:vdir-1\r\nDTSTAMP:20250101T090000Z\r\nDTSTART:20250110T090000Z\r\n"
              "DTEND:20250110T100000Z\r\nSUMMARY:Read by khal\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        const QByteArray card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:vdir-c\r\nFN:Ada "
                                "Lovelace\r\nN:Lovelace;Ada;;;\r\nEND:VCARD\r\n";
        QCOMPARE(rawRequest("PUT", radicale.url(u"/alice/calendar/vdir-1.ics"_s), event,
                     { { "Content-Type", "text/calendar" } })
                     .status,
            201);
        QCOMPARE(rawRequest("PUT", radicale.url(u"/alice/contacts/vdir-c.vcf"_s), card,
                     { { "Content-Type", "text/vcard" } })
                     .status,
            201);

        const QString mirror = m_home.filePath(u"vdir-mirror"_s);
        const ToolResult sync
            = runTool({ u"sync"_s, radicale.rootUrl(false).toString(), mirror, u"--user"_s, u"alice"_s },
                radicale.password());
        QVERIFY2(sync.exitCode == 0, qPrintable(sync.all()));

        const QString khalConfig = m_home.filePath(u"khal.conf"_s);
        QFile kc(khalConfig);
        QVERIFY(kc.open(QIODevice::WriteOnly));
        // khal is pointed to one collection folder inside the mirror, not to the mirror itself.
        // Its database goes into the test's folder, and the fixed formats make its output and the
        // dates on its command line independent of the locale.
        kc.write("[calendars]\n[[mirror]]\npath = " + QFile::encodeName(mirror)
            + "/calendar\ntype = calendar\n"
              "[sqlite]\npath = "
            + QFile::encodeName(m_home.filePath(u"khal.db"_s))
            + "\n"
              "[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
              "datetimeformat = %Y-%m-%d %H:%M\nlongdatetimeformat = %Y-%m-%d %H:%M\n"
              "local_timezone = UTC\ndefault_timezone = UTC\n");
        // Closing writes out what is still buffered; the program started next must find the whole
        // file.
        kc.close();
        // The range covers January 2025 and so includes the event on the 10th, whatever the date
        // of the test run.
        const ToolResult events
            = runProgram(khal, { u"--config"_s, khalConfig, u"list"_s, u"2025-01-01"_s, u"2025-02-01"_s });
        QVERIFY2(events.exitCode == 0, qPrintable(events.all()));
        QVERIFY2(events.out.contains("09:00-10:00 Read by khal"), qPrintable(events.all()));

        const QString khardConfig = m_home.filePath(u"khard.conf"_s);
        QFile kd(khardConfig);
        QVERIFY(kd.open(QIODevice::WriteOnly));
        // khard likewise gets the folder of the address book, so it sees the .vcf file that the
        // sync wrote.
        kd.write("[addressbooks]\n[[mirror]]\npath = " + QFile::encodeName(mirror)
            + "/contacts\n[general]\ndefault_action = list\neditor = true\nmerge_editor = true\n");
        kd.close();
        const ToolResult contacts = runProgram(khard, { u"--config"_s, khardConfig, u"list"_s });
        QVERIFY2(contacts.exitCode == 0, qPrintable(contacts.all()));
        QVERIFY2(contacts.out.contains("Ada Lovelace"), qPrintable(contacts.all()));
    }

    // A request that gets no answer has its line too.
    void verboseLogFailure()
    {
        // The inner block ends the server but keeps its URL: the port was free to listen on a
        // moment ago, and now nobody answers there.
        QUrl nobody;
        {
            ScriptedServer server;
            QVERIFY(server.listen());
            nobody = server.url(u"/cal/a.ics"_s);
        }
        const ToolResult result = runTool({ u"get"_s, nobody.toString(), u"-v"_s });
        QCOMPARE(result.exitCode, 2);
        // Without an answer the status is "-" and the size 0, and the reason follows in brackets
        // after the time. The port is left open in the pattern.
        QVERIFY2(QRegularExpression(u"^GET http://127.0.0.1:\\d+/cal/a.ics - 0 \\d+ms \\(.+\\)$"_s,
                     QRegularExpression::MultilineOption)
                     .match(QString::fromUtf8(result.err))
                     .hasMatch(),
            result.err.constData());
    }
};

QTEST_GUILESS_MAIN(TestToolUsage)
#include "tst_toolusage.moc"
