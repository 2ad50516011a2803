// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The quenor tool never prints the password: not in tables, JSON, error
// messages, the debug log or the request log (--verbose, -vv), whether the password comes from
// QUENOR_PASSWORD or from the URL itself, through failures and redirects.
#include "scriptedserver.h"

#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;
using namespace QuenorTest;

namespace {

const QString user = u"alice"_s;
// The colon, slash, at sign and percent sign all have a meaning in a URL, so the raw and the
// percent-encoded spelling differ, and each has to be searched for by itself.
const QString password = u"T0ol:s3cr/et@%x"_s;

// The spellings a leak could have: raw, percent-encoded (the colon becomes %3A), the same all in
// lower case (%3a), and the Base64 of user:password that a Basic Authorization header carries.
QList<QByteArray> secretForms()
{
    return { password.toUtf8(), QUrl::toPercentEncoding(password),
        QUrl::toPercentEncoding(password).toLower(), (user + u':' + password).toUtf8().toBase64() };
}

enum class Scenario { ServerError, Unauthorized, Closed, RedirectElsewhere, Garbage };

} // namespace

// Lets the enum be a test data column. The macro has to stand at global scope, so it follows the
// unnamed namespace.
Q_DECLARE_METATYPE(Scenario)

class TestToolCredentialHygiene : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QFile item(m_dir.filePath(u"item.ics"_s));
        QVERIFY(item.open(QIODevice::WriteOnly));
        item.write("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n");
    }

    void nothingPrinted_data()
    {
        // The URL is filled in when a row runs, as the server's port is not known before:
        // %1cal/a.ics becomes the /dav/ URL followed by cal/a.ics.
        QTest::addColumn<QStringList>("arguments"); // URL as %1
        QTest::addColumn<Scenario>("scenario");
        QTest::addColumn<bool>("inUrl"); // the password in the URL instead of QUENOR_PASSWORD
        const QString item = m_dir.filePath(u"item.ics"_s);
        const QList<QPair<const char *, QStringList>> commands = {
            { "discover", { u"discover"_s, u"%1"_s } },
            { "list", { u"list"_s, u"%1cal/"_s } },
            { "get", { u"get"_s, u"%1cal/a.ics"_s } },
            { "fetch", { u"fetch"_s, u"%1cal/"_s, u"%1cal/a.ics"_s } },
            { "put", { u"put"_s, u"%1cal/a.ics"_s, item } },
            { "put if-match", { u"put"_s, u"%1cal/a.ics"_s, item, u"--if-match"_s, u"\"e1\""_s } },
            { "delete", { u"delete"_s, u"%1cal/a.ics"_s, u"--if-match"_s, u"\"e1\""_s } },
            { "rmcol", { u"rmcol"_s, u"%1cal/"_s } },
            { "set", { u"set"_s, u"%1cal/"_s, u"--name"_s, u"Work"_s } },
            { "principals", { u"principals"_s, u"%1"_s, u"--name"_s, u"Al"_s } },
            { "sync", { u"sync"_s, u"%1"_s, m_dir.filePath(u"mirror"_s) } },
        };
        const QList<QPair<const char *, Scenario>> scenarios = {
            { "server error", Scenario::ServerError },
            { "unauthorized", Scenario::Unauthorized },
            { "closed", Scenario::Closed },
            { "redirect elsewhere", Scenario::RedirectElsewhere },
            { "garbage", Scenario::Garbage },
        };
        // Five scenarios with the password in two places make ten rows for a command, and the
        // three added below make 13; with 11 commands that is 143 runs of the tool.
        for (const auto &[command, arguments] : commands) {
            for (const auto &[name, scenario] : scenarios) {
                for (const bool inUrl : { false, true }) {
                    QTest::addRow("%s / %s / %s", command, name, inUrl ? "URL" : "environment")
                        << (arguments + QStringList { u"--verbose"_s }) << scenario << inUrl;
                }
            }
            // The request log with headers and bodies shows no secret either.
            QTest::addRow("%s / unauthorized / -vv", command)
                << (arguments + QStringList { u"-vv"_s }) << Scenario::Unauthorized << false;
            QTest::addRow("%s / redirect elsewhere / -vv in URL", command)
                << (arguments + QStringList { u"-vv"_s }) << Scenario::RedirectElsewhere << true;
            QTest::addRow("%s / server error / json", command)
                << (arguments + QStringList { u"--json"_s, u"--verbose"_s }) << Scenario::ServerError
                << false;
        }
    }

    void nothingPrinted()
    {
        QFETCH(QStringList, arguments);
        QFETCH(Scenario, scenario);
        QFETCH(bool, inUrl);

        ScriptedServer server;
        ScriptedServer elsewhere;
        QVERIFY(server.listen());
        QVERIFY(elsewhere.listen());
        // Without its last slash, because request.target begins with one; joined, they keep the
        // path the tool asked for.
        const QByteArray elsewhereRoot = elsewhere.url(u"/"_s).toEncoded().chopped(1);
        // Each answer is queued when its request arrives, so the test need not know how many
        // requests a command sends, and the scenario holds for all of them.
        connect(&server, &ScriptedServer::requestReceived, &server, [&](const RecordedRequest &request) {
            CannedResponse response;
            switch (scenario) {
            case Scenario::ServerError:
                response.status = 500;
                response.body = "internal error";
                break;
            case Scenario::Unauthorized:
                response.status = 401;
                response.headers = { { "WWW-Authenticate", "Basic realm=\"dav\"" } };
                break;
            case Scenario::Closed:
                response.action = CannedResponse::CloseWithoutAnswer;
                break;
            case Scenario::RedirectElsewhere:
                response.status = 307;
                response.headers = { { "Location", elsewhereRoot + request.target } };
                break;
            case Scenario::Garbage:
                // The status is the success the method expects, so the tool goes on to read the
                // body: XML that breaks off unclosed, with the byte ff, which is never valid
                // UTF-8.
                response.status = request.method == "PUT" ? 201 : request.method == "GET" ? 200 : 207;
                response.headers = { { "Content-Type", "text/xml" }, { "ETag", "\"e2\"" } };
                response.body = "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/\xff</d:href>";
                break;
            }
            server.enqueue(response);
        });
        // The answer is 403 and not 401, so the second server never asks for credentials.
        connect(
            &elsewhere, &ScriptedServer::requestReceived, &elsewhere, [&elsewhere](const RecordedRequest &) {
                CannedResponse response;
                response.status = 403;
                elsewhere.enqueue(response);
            });

        QUrl base = server.url(u"/dav/"_s);
        QStringList args;
        if (inUrl) {
            base.setUserName(user);
            base.setPassword(password);
        }
        // setPassword() takes the text as it is, percent sign included, and toEncoded() escapes
        // it, so the slash and the at sign do not end the user part of the URL early.
        const QString prefix = QString::fromUtf8(base.toEncoded());
        for (const QString &argument : std::as_const(arguments)) {
            // replace() leaves arguments without %1 as they are, such as the path of the item
            // file, where arg() would warn.
            args << QString(argument).replace(u"%1"_s, prefix);
        }
        if (!inUrl) {
            args << u"--user"_s << user;
        }

        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A QUENOR_PASSWORD from the shell that runs the tests would otherwise give the URL rows a
        // second source for the password.
        env.remove(u"QUENOR_PASSWORD"_s);
        if (!inUrl) {
            env.insert(u"QUENOR_PASSWORD"_s, password);
        }
        process.setProcessEnvironment(env);
        // Reading stdin gives end of file at once, so the tool cannot hang on input.
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(QStringLiteral(QUENOR_TOOL_PATH), args + QStringList { u"--timeout"_s, u"5"_s });
        QVERIFY(process.waitForStarted());
        // The server lives in this process: keep its event loop running.
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 60000);
        const QByteArray output = process.readAllStandardOutput() + process.readAllStandardError();

        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        // With Garbage the status says success, and a command that does not need the XML can end
        // well, so both outcomes are allowed there.
        QVERIFY2(process.exitCode() != 0 || scenario == Scenario::Garbage, output.constData());
        // A run that never reached the server would pass the search below without proving
        // anything.
        QVERIFY(server.requestCount() > 0);
        const QList<QByteArray> forms = secretForms();
        for (const QByteArray &form : forms) {
            QVERIFY2(!output.contains(form), output.constData());
        }
        // Empty in the rows without a redirect, and then the loop checks nothing.
        const QList<RecordedRequest> redirected = elsewhere.requests();
        for (const RecordedRequest &request : redirected) {
            QVERIFY(!request.hasHeader("Authorization"));
        }
    }
};

QTEST_GUILESS_MAIN(TestToolCredentialHygiene)
#include "tst_toolcredentialhygiene.moc"
