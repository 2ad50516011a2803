// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The password, or a bearer token, goes nowhere but into the Authorization
// header: not into a log line (with debug logging on), an error text, an
// accessor's display text, a request target, a request body or any other
// header, and not to a server the job was redirected to. Every job, through
// success, failures, redirects and conflicts.
#include "jobcatalog.h"
#include "scriptedserver.h"

#include <Quenor/davjobbase.h>
#include <Quenor/error.h>

#include <Orvel/orvelio.h>
#include <Orvel/orveljob.h>

#include <QLoggingCategory>
#include <QPointer>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace QuenorTest;

namespace {

// Runs every job recipe against a scripted server and searches what comes out for the credentials.
// A lambda on the server answers each request according to the row's scenario, while a message
// handler collects log lines and a result handler collects the job's texts. Once the job is gone,
// leakIn() searches these and the recorded requests for the encodings listed in secretForms(). The
// message list and the bearer tokens outlive a row, so each row clears both before its job starts.
const QString user = u"alice"_s;
// Characters that URLs escape, so encoded forms are worth looking for too.
const QString password = u"Pa55:w/rd@%q s"_s;
// A token, and the fresh one its refresher hands out.
const QByteArray token = "hyg1ene-t0ken/a+b=";
const QByteArray freshToken = "hyg1ene-fr3sh";

QStringList capturedMessages;
QtMessageHandler previousHandler = nullptr;

// Debug and info messages are only stored; warnings and worse also go on to the handler that was
// installed before. That pointer stays null until qInstallMessageHandler() has returned, hence the
// check.
void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    capturedMessages.append(QString::fromUtf8(context.category ? context.category : "") + u": "_s + message);
    if (type != QtDebugMsg && type != QtInfoMsg && previousHandler) {
        previousHandler(type, context, message);
    }
}

// The password as it may show up in text or on the wire.
QList<QByteArray> secretForms()
{
    const QByteArray utf8 = password.toUtf8();
    // A ':' may show up as %3A or, where a URL part allows it, unescaped as in the fourth form.
    // The Base64 form joins user and password with a colon as Basic authentication does, so a
    // copied header value is found as well.
    return { utf8, QUrl::toPercentEncoding(password), QUrl::toPercentEncoding(password).toLower(),
        QUrl::toPercentEncoding(password, "!$&'()*+,;=:@/"), (user + u':' + password).toUtf8().toBase64(),
        token, QUrl::toPercentEncoding(QString::fromLatin1(token)), freshToken };
}

// Returns at most the first 300 characters of the text when a form is found, and an empty string
// otherwise, so callers test isEmpty().
QString leakIn(const QString &text)
{
    const QList<QByteArray> forms = secretForms();
    for (const QByteArray &form : forms) {
        if (text.contains(QString::fromUtf8(form))) {
            return text.left(300);
        }
    }
    return QString();
}

// Compares raw bytes, since request targets, headers and bodies are recorded undecoded; decoding
// happens only for the returned excerpt.
QString leakIn(const QByteArray &bytes)
{
    const QList<QByteArray> forms = secretForms();
    for (const QByteArray &form : forms) {
        if (bytes.contains(form)) {
            return QString::fromUtf8(bytes.left(300));
        }
    }
    return QString();
}

// What the first server does with a request. The second one gives the recipe's good answer
// whatever the scenario.
enum class Scenario { Success, ServerError, Unauthorized, RedirectHere, RedirectElsewhere, Closed, Conflict };

} // namespace

// Lets a Scenario travel through QTest's columns and QFETCH. The macro specializes a Qt template,
// so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Scenario)

class TestCredentialHygiene : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Switches on the debug output that nothingLeaks() insists on seeing: searching an empty
        // log would prove nothing.
        QLoggingCategory::setFilterRules(u"vorn.*.debug=true"_s);
        previousHandler = qInstallMessageHandler(captureMessage);
        // Set against the 30 s that nothingLeaks() waits for a result, this leaves a job with an
        // unanswered request time to fail by itself.
        OrvelIO::setDefaultTimeout(3s);
    }

    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    // Each recipe gives eleven rows: seven scenarios with the password and four of them again with
    // the token.
    void nothingLeaks_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<Scenario>("scenario");
        QTest::addColumn<bool>("bearer"); // a token instead of the password
        const struct
        {
            const char *name;
            Scenario scenario;
        } scenarios[] = {
            { "success", Scenario::Success },
            { "server error", Scenario::ServerError },
            { "unauthorized", Scenario::Unauthorized },
            { "redirect on the same server", Scenario::RedirectHere },
            { "redirect to another server", Scenario::RedirectElsewhere },
            { "connection closed", Scenario::Closed },
            { "conflict", Scenario::Conflict },
        };
        const QList<JobRecipe> recipes = allJobRecipes();
        for (const JobRecipe &recipe : recipes) {
            for (const auto &[name, scenario] : scenarios) {
                QTest::addRow("%s / %s", qPrintable(recipe.name), name) << recipe.name << scenario << false;
            }
            for (const auto &[name, scenario] : scenarios) {
                if (scenario == Scenario::Success || scenario == Scenario::Unauthorized
                    || scenario == Scenario::RedirectElsewhere || scenario == Scenario::ServerError) {
                    QTest::addRow("%s / %s / token", qPrintable(recipe.name), name)
                        << recipe.name << scenario << true;
                }
            }
        }
    }

    void nothingLeaks()
    {
        QFETCH(QString, job);
        QFETCH(Scenario, scenario);
        QFETCH(bool, bearer);
        const JobRecipe recipe = jobRecipe(job);
        // Tokens are static state of OrvelIO, and a failed check returns before the clearing at
        // the end of this function, so a row cannot count on the one before it.
        OrvelIO::clearBearerTokens();

        ScriptedServer server;
        ScriptedServer elsewhere;
        QVERIFY(server.listen());
        QVERIFY(elsewhere.listen());
        // Drops the trailing slash, because the request target appended to it for the Location
        // header starts with one.
        const QByteArray elsewhereRoot = elsewhere.url(u"/"_s).toEncoded().chopped(1);
        // Queues exactly one answer per request. It starts from the recipe's good answer, which
        // Success leaves alone and the other scenarios replace or alter.
        connect(&server, &ScriptedServer::requestReceived, &server, [&](const RecordedRequest &request) {
            CannedResponse response = recipe.goodAnswer(request);
            // Over http the token waits for the server to ask for it.
            if (bearer && !request.hasHeader("Authorization")) {
                response = CannedResponse();
                response.status = 401;
                response.headers = { { "WWW-Authenticate", "Bearer realm=\"dav\"" } };
                server.enqueue(response);
                return;
            }
            switch (scenario) {
            case Scenario::Success:
                break;
            case Scenario::ServerError:
                response = CannedResponse();
                response.status = 500;
                response.body = "internal error";
                break;
            case Scenario::Unauthorized:
                response = CannedResponse();
                response.status = 401;
                response.headers = { { "WWW-Authenticate",
                    bearer ? QByteArray("Bearer error=\"invalid_token\"")
                           : QByteArray("Basic realm=\"dav\"") } };
                response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/plain")));
                // In token rows the refusal repeats the token, so a job that copied the server's
                // answer into its error text would be caught.
                response.body = bearer ? "refused: " + token : QByteArray("refused");
                break;
            case Scenario::RedirectHere:
                // The moved target gets the good answer; without this condition the redirects
                // would go on as /moved/moved and so forth.
                if (!request.target.startsWith("/moved")) {
                    response = CannedResponse();
                    response.status = 307;
                    response.headers = { { "Location", "/moved" + request.target } };
                }
                break;
            case Scenario::RedirectElsewhere:
                response = CannedResponse();
                // A 307 keeps the method and the body, so the other server receives the full
                // request and its body is worth searching.
                response.status = 307;
                response.headers = { { "Location", elsewhereRoot + request.target } };
                break;
            case Scenario::Closed:
                response.action = CannedResponse::CloseWithoutAnswer;
                break;
            case Scenario::Conflict:
                // GET still succeeds, so a job that reads the item again after a 412 gets an
                // answer.
                if (request.method != "GET") {
                    response = CannedResponse();
                    response.status = 412;
                }
                break;
            }
            server.enqueue(response);
        });
        connect(
            &elsewhere, &ScriptedServer::requestReceived, &elsewhere, [&](const RecordedRequest &request) {
                elsewhere.enqueue(recipe.goodAnswer(request));
            });

        capturedMessages.clear();
        QStringList shown;
        int results = 0;
        if (bearer) {
            OrvelIO::setBearerToken(server.url(u"/"_s), token, [] {
                return freshToken;
            });
        }
        OrvelJob *started = recipe.make(bearer ? server.url(u"/"_s) : server.url(u"/"_s, user, password));
        // Nothing here deletes the job; the pointer turning null shows that it is gone. Its texts
        // are therefore gathered in the result handler, while it still exists.
        QPointer<OrvelJob> alive(started);
        connect(started, &OrvelJob::result, this, [&](OrvelJob *finished) {
            ++results;
            shown << finished->errorText() << finished->errorString() << recipe.texts(finished);
            if (auto *dav = qobject_cast<Quenor::DavJobBase *>(finished)) {
                const Quenor::Error error = dav->davError();
                shown << error.errorText() << error.translatedJobError() << error.internalErrorText();
            }
        });
        started->start();
        QTRY_VERIFY_WITH_TIMEOUT(results > 0, 30000);
        QTRY_VERIFY(alive.isNull());
        // Compared only after the job is gone, so that a second result would have been counted.
        QCOMPARE(results, 1);

        QVERIFY2(!capturedMessages.isEmpty(), "debug logging is on");
        for (const QString &text : std::as_const(capturedMessages)) {
            QVERIFY2(leakIn(text).isEmpty(), qPrintable(u"log line: "_s + text));
        }
        for (const QString &text : std::as_const(shown)) {
            QVERIFY2(leakIn(text).isEmpty(), qPrintable(u"shown: "_s + text));
        }

        QVERIFY(server.requestCount() > 0);
        const QList<RecordedRequest> requests = server.requests();
        for (const RecordedRequest &request : requests) {
            QVERIFY2(leakIn(request.target).isEmpty(), request.target.constData());
            QVERIFY2(leakIn(request.body).isEmpty(), request.body.left(300).constData());
            for (const auto &[name, value] : request.headers) {
                if (name.compare("Authorization", Qt::CaseInsensitive) != 0) {
                    // Name and value are searched together, so a secret in a header's name is
                    // found too.
                    const QByteArray line = name + ": " + value;
                    QVERIFY2(leakIn(line).isEmpty(), line.constData());
                }
            }
        }
        // Another origin gets no credentials at all.
        const QList<RecordedRequest> redirected = elsewhere.requests();
        for (const RecordedRequest &request : redirected) {
            QVERIFY2(!request.hasHeader("Authorization"), request.target.constData());
            QVERIFY(leakIn(request.target).isEmpty());
            QVERIFY(leakIn(request.body).isEmpty());
        }
        // The credentials were used, so their absence elsewhere means something.
        if (scenario == Scenario::Success && !bearer) {
            // The first request must already have the header, since no password row is challenged
            // in this scenario.
            const QByteArray basic = "Basic " + (user + u':' + password).toUtf8().toBase64();
            QCOMPARE(requests.first().header("Authorization"), basic);
        }
        if (bearer && scenario != Scenario::RedirectElsewhere) {
            // One such request is enough: the first goes out without the token and gets the 401
            // that asks for it.
            QVERIFY(std::any_of(requests.cbegin(), requests.cend(), [](const RecordedRequest &request) {
                return request.header("Authorization") == "Bearer " + token;
            }));
        }
        OrvelIO::clearBearerTokens();
        if (scenario == Scenario::RedirectElsewhere) {
            // With no request recorded here, the loop over them would have passed without checking
            // anything.
            QVERIFY(!redirected.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TestCredentialHygiene)
#include "tst_credentialhygiene.moc"
