// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The tool's bearer tokens (QUENOR_TOKEN, --bearer-command run once more on
// a refusal, "token refused", never shown, never sent elsewhere) and TLS
// options (--cacert, --cert/--key checked before any request, --insecure
// announced) against a server that requires a client certificate.
#include "scriptedserver.h"
#include "testpki.h"
#include "toolrunner.h"

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using namespace QuenorTest;

namespace {

// One body serves both kinds of server: itemAnswer() sends it, and the TLS tests compare the
// tool's stdout with it byte for byte, so the TLS server has to answer with the same bytes.
const QByteArray item = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";

// The parameters go out unchanged after the scheme name: the tests pass a realm for the first
// challenge and error="invalid_token" for the refusal of a token that was sent.
CannedResponse bearerChallenge(const QByteArray &parameters)
{
    CannedResponse response;
    response.status = 401;
    response.headers = { { "WWW-Authenticate", "Bearer " + parameters } };
    return response;
}

CannedResponse itemAnswer()
{
    CannedResponse response;
    response.headers = { { "Content-Type", "text/calendar" }, { "ETag", "\"b1\"" } };
    response.body = item;
    return response;
}

} // namespace

class TestToolAuthTls : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    TestPki m_pki;
    TlsServerProcess m_tls;

    // A command printing tok-1, tok-2, ... on its runs, counted in a file.
    QString countingCommand() const
    {
        // The command appends a line before it counts, so the first run prints tok-1 and the
        // second tok-2. Reading the file through < keeps its name out of what wc prints.
        const QString counter = m_dir.filePath(u"runs"_s);
        // m_dir is shared by the rows, so a file left by the row before would make this row begin
        // with tok-3, for instance.
        QFile::remove(counter);
        return u"sh -c 'echo run >> \"%1\"; echo tok-$(wc -l < \"%1\")'"_s.arg(counter);
    }

    // Each run leaves one line, so the newlines are the runs. No file to open counts as no run,
    // which is what the rows with QUENOR_TOKEN rely on.
    int commandRuns() const
    {
        QFile file(m_dir.filePath(u"runs"_s));
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(m_pki.create());
        QVERIFY(m_tls.start(m_pki));
        QFile certificate(m_pki.path(u"client.crt"_s));
        QFile key(m_pki.path(u"client.key"_s));
        QFile both(m_pki.path(u"client.pem"_s));
        QVERIFY(certificate.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly)
            && both.open(QIODevice::WriteOnly));
        // Certificate first, then key, for the row that passes --cert without --key. The QFile
        // destructors at the end of this function put the bytes on disk before a test uses them.
        both.write(certificate.readAll() + key.readAll());
    }

    // The token waits for the Bearer challenge over http; a refused token
    // runs the command once more; refused again, the run fails.
    void bearer_data()
    {
        QTest::addColumn<bool>("command"); // --bearer-command, else QUENOR_TOKEN
        QTest::addColumn<int>("refusals"); // 401s to a token sent
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<int>("runs");
        // The QUENOR_TOKEN rows must come before the command rows: only countingCommand() removes
        // the counter file, so after a command row they would find its lines and see runs other
        // than 0.
        QTest::newRow("environment") << false << 0 << 0 << 0;
        QTest::newRow("environment, refused") << false << 1 << 2 << 0;
        QTest::newRow("command") << true << 0 << 0 << 1;
        // One refusal takes three requests: the first gets the challenge, the one with tok-1 a
        // 401, the one with tok-2 the item. That makes two runs of the command and exit code 0.
        QTest::newRow("command, fresh token accepted") << true << 1 << 0 << 2;
        QTest::newRow("command, fresh token refused") << true << 2 << 2 << 2;
    }

    void bearer()
    {
        QFETCH(bool, command);
        QFETCH(int, refusals);
        QFETCH(int, exitCode);
        QFETCH(int, runs);
        ScriptedServer server;
        QVERIFY(server.listen());
        // Answers are queued in the order the requests should come: first this challenge to a
        // request without a token, then the refusals.
        server.enqueue(bearerChallenge("realm=\"dav\""));
        for (int i = 0; i < refusals; ++i) {
            server.enqueue(bearerChallenge("error=\"invalid_token\""));
        }
        // In the rows that must fail this answer stays in the queue. A further try by the tool
        // would fetch it and end with 0, so the exit code would show the extra request.
        server.enqueue(itemAnswer());
        QStringList args = { u"get"_s, server.url(u"/cal/a.ics"_s).toString(), u"-vv"_s };
        QProcessEnvironment env;
        if (command) {
            args << u"--bearer-command"_s << countingCommand();
        } else {
            env.insert(u"QUENOR_TOKEN"_s, u"env-t0ken"_s);
        }
        const ToolResult result = runTool(args, QString(), QByteArray(), env);
        QVERIFY2(result.exitCode == exitCode, qPrintable(result.all()));
        QCOMPARE(commandRuns(), runs);
        const QList<RecordedRequest> requests = server.requests();
        // Index 0 is the request before the challenge, 1 carries the first token and 2 the token
        // of the second run, which exists just in the rows with two runs.
        QVERIFY(!requests.first().hasHeader("Authorization"));
        QCOMPARE(requests.at(1).header("Authorization"), command ? "Bearer tok-1" : "Bearer env-t0ken");
        if (runs == 2) {
            QCOMPARE(requests.at(2).header("Authorization"), "Bearer tok-2");
        }
        if (exitCode == 0) {
            QCOMPARE(result.out, item);
        } else {
            QVERIFY2(result.err.contains("token refused: "), result.err.constData());
            QCOMPARE(requests.size(), command ? 3 : 2); // no third token is tried
        }
        // Shown as *** in the request log, and nowhere else.
        QVERIFY(result.err.contains("Authorization: ***"));
        for (const QByteArray token : { "env-t0ken", "tok-1", "tok-2" }) {
            QVERIFY2(!result.all().contains(QString::fromLatin1(token)), qPrintable(result.all()));
        }
    }

    // The token stays with the server of the URL given.
    void bearerNotSentElsewhere()
    {
        ScriptedServer server;
        ScriptedServer elsewhere;
        QVERIFY(server.listen());
        QVERIFY(elsewhere.listen());
        server.enqueue(bearerChallenge("realm=\"dav\""));
        CannedResponse redirect;
        redirect.status = 307;
        redirect.headers = { { "Location", elsewhere.url(u"/cal/a.ics"_s).toEncoded() } };
        server.enqueue(redirect);
        // This server asks for a bearer token too. One request counted here means that the tool
        // did not answer the challenge, with the token or without.
        elsewhere.enqueue(bearerChallenge("realm=\"elsewhere\""));
        QProcessEnvironment env;
        env.insert(u"QUENOR_TOKEN"_s, u"h0me-t0ken"_s);
        const ToolResult result
            = runTool({ u"get"_s, server.url(u"/cal/a.ics"_s).toString() }, QString(), QByteArray(), env);
        QCOMPARE(result.exitCode, 2);
        QCOMPARE(server.requests().at(1).header("Authorization"), "Bearer h0me-t0ken");
        QCOMPARE(elsewhere.requestCount(), 1);
        QVERIFY(!elsewhere.requests().first().hasHeader("Authorization"));
        QVERIFY(!result.all().contains(u"h0me-t0ken"_s));
    }

    // A token in an accounts file that others can read is refused, as a
    // password is; a bearer command there is fine.
    void bearerInAccount_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("token, private") << QByteArray("token = acc0unt-t0ken") << 0600 << 0;
        QTest::newRow("token, readable") << QByteArray("token = acc0unt-t0ken") << 0644 << 1;
        QTest::newRow("bearer-command, readable")
            << QByteArray("bearer-command = echo acc0unt-t0ken") << 0644 << 0;
    }

    void bearerInAccount()
    {
        QFETCH(QByteArray, key);
        QFETCH(int, mode);
        QFETCH(int, exitCode);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(bearerChallenge("realm=\"dav\""));
        server.enqueue(itemAnswer());
        QTemporaryDir config;
        QVERIFY(QDir().mkpath(config.filePath(u"quenor"_s)));
        QFile file(config.filePath(u"quenor/config.ini"_s));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The section name is the account that -a names, and the url line is the base for the path
        // /cal/a.ics in the arguments. The key column is a whole line, so a row chooses the
        // setting as well as its value.
        file.write("[work]\nurl = " + server.url(u"/"_s).toEncoded() + "\n" + key + "\n");
        file.close();
        // Set by hand because the mode of a new file depends on the umask. The file is closed
        // before that, so the tool reads it complete.
        QCOMPARE(::chmod(QFile::encodeName(file.fileName()).constData(), mode), 0);
        QProcessEnvironment env;
        // The tool then reads quenor/config.ini below this folder instead of the configuration of
        // whoever runs the tests.
        env.insert(u"XDG_CONFIG_HOME"_s, config.path());
        const ToolResult result = runTool({ u"get"_s, u"-a"_s, u"work"_s, u"/cal/a.ics"_s }, {}, {}, env);
        QVERIFY2(result.exitCode == exitCode, qPrintable(result.all()));
        QVERIFY(!result.all().contains(u"acc0unt-t0ken"_s));
        if (exitCode == 0) {
            QCOMPARE(server.requests().at(1).header("Authorization"), "Bearer acc0unt-t0ken");
        } else {
            QVERIFY2(result.err.contains("holds a password or token"), result.err.constData());
            // The refusal comes before any request, so not even the anonymous first one goes out.
            QCOMPARE(server.requestCount(), 0);
        }
    }

    void tls_data()
    {
        QTest::addColumn<QStringList>("options"); // file names in the test's authority folder
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message"); // on stderr
        QTest::newRow("untrusted") << QStringList() << 2 << u"TLS certificate not trusted: "_s;
        QTest::newRow("no client certificate")
            << QStringList { u"--cacert"_s, u"ca.crt"_s } << 2 << u"refused the secure connection"_s;
        QTest::newRow("client certificate") << QStringList { u"--cacert"_s, u"ca.crt"_s, u"--cert"_s,
            u"client.crt"_s, u"--key"_s, u"client.key"_s }
                                            << 0 << QString();
        QTest::newRow("certificate and key in one file")
            << QStringList { u"--cacert"_s, u"ca.crt"_s, u"--cert"_s, u"client.pem"_s } << 0 << QString();
        QTest::newRow("insecure") << QStringList { u"--insecure"_s, u"--cert"_s, u"client.crt"_s, u"--key"_s,
            u"client.key"_s } << 0 << u"quenor: warning: --insecure: server certificates are not checked"_s;
        // --insecure drops the check of the server's certificate only: the server still demands
        // one from the client, so this run fails after the warning.
        QTest::newRow("insecure, no client certificate")
            << QStringList { u"--insecure"_s } << 2 << u"quenor: warning: --insecure"_s;
    }

    void tls()
    {
        QFETCH(QStringList, options);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        // The TLS server is shared by the rows and tlsInAccount(), so requests are counted from
        // here, not from zero.
        const qsizetype before = m_tls.requests().size();
        QStringList args = { u"get"_s, u"https://127.0.0.1:%1/cal/a.ics"_s.arg(m_tls.port()) };
        // Words that start with a dash are passed as they are, the rest become paths in the
        // authority folder: ca.crt turns into the full path of that file.
        for (const QString &option : std::as_const(options)) {
            args << (option.startsWith(u'-') ? option : m_pki.path(option));
        }
        const ToolResult result = runTool(args);
        QVERIFY2(result.exitCode == exitCode, qPrintable(result.all()));
        if (!message.isEmpty()) {
            QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
        }
        if (exitCode == 0) {
            QCOMPARE(result.out, item);
            // The record of the request may arrive after the tool has ended, so QTRY_COMPARE polls
            // for it instead of looking once.
            QTRY_COMPARE(m_tls.requests().size(), before + 1);
            QCOMPARE(m_tls.requests().constLast(), u"GET /cal/a.ics alice"_s);
        } else {
            QCOMPARE(m_tls.requests().size(), before);
        }
    }

    // The account's TLS files, as the options.
    void tlsInAccount()
    {
        QTemporaryDir config;
        QVERIFY(QDir().mkpath(config.filePath(u"quenor"_s)));
        QFile file(config.filePath(u"quenor/config.ini"_s));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The port fills %1 first. The arg() call with three strings then fills %2 to %4 in one
        // pass, so a percent sign in one path is not taken for a marker.
        file.write(
            u"[tls]\nurl = https://127.0.0.1:%1/\ncacert = %2\ncert = %3\nkey = %4\n"_s.arg(m_tls.port())
                .arg(m_pki.path(u"ca.crt"_s), m_pki.path(u"client.crt"_s), m_pki.path(u"client.key"_s))
                .toUtf8());
        file.close();
        QProcessEnvironment env;
        env.insert(u"XDG_CONFIG_HOME"_s, config.path());
        const ToolResult result = runTool({ u"get"_s, u"-a"_s, u"tls"_s, u"/cal/b.ics"_s }, {}, {}, env);
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
        QCOMPARE(result.out, item);
    }

    // Files that cannot be used end the run before anything goes out, with
    // a message naming them.
    void unusableFiles_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("named"); // in the message
        QTest::newRow("key of another certificate") << QStringList { u"--cert"_s, u"client.crt"_s, u"--key"_s,
            u"other.key"_s } << QStringList { u"other.key"_s, u"client.crt"_s, u"does not belong"_s };
        QTest::newRow("missing authority file")
            << QStringList { u"--cacert"_s, u"missing.crt"_s } << QStringList { u"missing.crt"_s };
        // client.key exists and can be read, but holds the wrong kind of PEM block; the row with
        // ca.crt as the key is its counterpart.
        QTest::newRow("authority file without certificate") << QStringList { u"--cacert"_s,
            u"client.key"_s } << QStringList { u"client.key"_s, u"no PEM certificate"_s };
        QTest::newRow("key file without key") << QStringList { u"--cert"_s, u"client.crt"_s, u"--key"_s,
            u"ca.crt"_s } << QStringList { u"ca.crt"_s, u"no readable private key"_s };
        QTest::newRow("certificate without key")
            << QStringList { u"--cert"_s, u"client.crt"_s } << QStringList { u"--key"_s };
    }

    void unusableFiles()
    {
        QFETCH(QStringList, options);
        QFETCH(QStringList, named);
        // Just a port that can be connected to, without TLS or answers: the files have to be
        // judged before the tool turns to it.
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        QStringList args = { u"get"_s, u"https://127.0.0.1:%1/cal/a.ics"_s.arg(listener.serverPort()) };
        for (const QString &option : std::as_const(options)) {
            args << (option.startsWith(u'-') ? option : m_pki.path(option));
        }
        const ToolResult result = runTool(args);
        // Exit code 1 stands for a run stopped by its own settings, as with the readable token
        // above; 2 is for refusals met on the network.
        QCOMPARE(result.exitCode, 1);
        for (const QString &word : std::as_const(named)) {
            QVERIFY2(result.err.contains(word.toUtf8()), result.err.constData());
        }
        QVERIFY(!listener.hasPendingConnections());
    }
};

QTEST_GUILESS_MAIN(TestToolAuthTls)
#include "tst_toolauthtls.moc"
