// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The fault table and its runner (see jobfaultsuite.h).
#include "jobfaultsuite.h"

#include "jobcatalog.h"
#include "rawreplyserver.h"
#include "scriptedserver.h"

#include <Quenor/davjobbase.h>
#include <Quenor/enums.h>

#include <Orvel/orvelio.h>
#include <Orvel/orveljob.h>

#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace QuenorTest;

namespace {

// Part of the URL given to each job. faults() searches the error texts for it, so it must be a
// word that no server answer or ordinary message contains.
const QString password = u"fault-secret"_s;

// Faults fall into three groups: some change how a good answer is delivered, some replace its
// contents, and Refused, CloseInHeaders and NotHttp bypass the scripted server. A new value needs
// a row and an expectation in faults_data() and a case in faultyAnswer(); without that case the
// job would simply get its good answer.
enum class Fault {
    Refused,
    CloseBeforeAnswer,
    CloseInHeaders,
    CloseAfterHeaders,
    CutBody,
    NotHttp,
    Silence,
    SlowDrip,
    HugeGarbage,
    InvalidUtf8,
    EntityBomb,
    QuadraticBlowup,
    ExternalEntity,
    Nesting1000,
    Nesting100000,
    RedirectLoop,
    RedirectWithoutLocation,
};

// Declares UTF-8, which is what makes the bytes in invalidUtf8() an error and not text in some
// other encoding.
QByteArray xmlHead()
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
}

// Billion laughs: ten levels of ten references each.
QByteArray entityBomb()
{
    QByteArray doc = xmlHead() + "<!DOCTYPE d:multistatus [\n <!ENTITY l0 \"lol\">\n";
    // Level 0 has 3 characters, level 1 ten times that, 30, and level 10 has 3 times 10 to the
    // power of 10, about 30 billion, from a document of less than 1 kB.
    for (int level = 1; level <= 10; ++level) {
        doc += " <!ENTITY l" + QByteArray::number(level) + " \"";
        for (int i = 0; i < 10; ++i) {
            doc += "&l" + QByteArray::number(level - 1) + ';';
        }
        doc += "\">\n";
    }
    return doc
        + "]>\n<d:multistatus "
          "xmlns:d=\"DAV:\"><d:response><d:href>&l10;</d:href></d:response></d:multistatus>";
}

// One entity below the parser's per-entity limit, referenced many times:
// 130 kB that expand to 40 MB of text unless DTDs are refused.
QByteArray quadraticBlowup()
{
    QByteArray doc = xmlHead() + "<!DOCTYPE d:multistatus [ <!ENTITY a \"" + QByteArray(4000, 'a')
        + "\"> ]>\n"
        + "<d:multistatus xmlns:d=\"DAV:\" "
          "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:response><d:href>/dav/";
    // 5000 references to 4000 characters make 20 million characters, or 40 MB as UTF-16. No entity
    // refers to another, so a limit on nested entities would not catch this.
    for (int i = 0; i < 5000; ++i) {
        doc += "&a;";
    }
    return doc
        + "</d:href><d:propstat><d:prop><c:calendar-home-set><d:href>&a;</d:href></c:calendar-home-set>"
          "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
}

// The entity stands in each place a job may take text from: the href, the home set and the display
// name. Were the file read, its contents would turn up in the job's texts, where faults() looks
// for "root:".
QByteArray externalEntity()
{
    return xmlHead() + "<!DOCTYPE d:multistatus [ <!ENTITY e SYSTEM \"file:///etc/passwd\"> ]>\n"
        + "<d:multistatus xmlns:d=\"DAV:\" "
          "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:response><d:href>/dav/&e;</d:href>"
          "<d:propstat><d:prop><c:calendar-home-set><d:href>&e;</d:href></c:calendar-home-set>"
          "<d:displayname>&e;</d:displayname></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
          "</d:response></d:multistatus>";
}

// A multistatus whose only response nests `depth` elements.
QByteArray nested(int depth)
{
    QByteArray doc = xmlHead() + "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/dav/x</d:href>";
    doc.reserve(doc.size() + depth * 22);
    // Each level adds 25 bytes, so a depth of 100000 makes about 2.5 MB. Opening and closing tags
    // balance, which keeps the document well-formed: a parser has no syntax error to stop at, and
    // code that recurses per level would use up its stack.
    for (int i = 0; i < depth; ++i) {
        doc += "<d:propstat>";
    }
    for (int i = 0; i < depth; ++i) {
        doc += "</d:propstat>";
    }
    return doc + "</d:response></d:multistatus>";
}

// Three kinds of bad bytes: ff and fe never occur in UTF-8, c3 needs a continuation byte but is
// followed by 28, an opening parenthesis, and ed a0 80 encodes a surrogate. A hex escape in C++
// takes in every hex digit that follows, so the character after the last escape must not be one;
// here it is a dot or a <.
QByteArray invalidUtf8()
{
    return xmlHead()
        + "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/dav/\xff\xfe\xc3\x28.ics</d:href>"
        + "<d:propstat><d:prop><d:displayname>\xed\xa0\x80</d:displayname></d:prop>"
          "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
}

const QByteArray &hugeGarbage()
{
    // Made once and shared by all rows. The fixed seed gives the same bytes on every run, so a
    // failure can be repeated. The size must stay a multiple of 4, because the buffer starts
    // uninitialised and is filled in 32-bit steps.
    static const QByteArray garbage = [] {
        QByteArray bytes(10 * 1024 * 1024, Qt::Uninitialized);
        QRandomGenerator generator(20261222);
        generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        return bytes;
    }();
    return garbage;
}

// What one request gets under `fault`, for a job whose good answers are `good`.
CannedResponse faultyAnswer(Fault fault, const JobRecipe &recipe, const RecordedRequest &request)
{
    // Starts from the good answer, so the cases that only disturb delivery, such as Silence and
    // SlowDrip, need not touch its contents.
    CannedResponse response = recipe.goodAnswer(request);
    // Drops all headers of the good answer and sets the status the job expects for this method. A
    // delete answered with 204, which allows no body, thus becomes a 200 that can carry one.
    auto withBody = [&request, &response](const QByteArray &body, const QByteArray &type) {
        response.status = successStatusFor(request);
        response.headers = { { "Content-Type", type } };
        response.body = body;
    };
    switch (fault) {
    case Fault::CloseBeforeAnswer:
        response.action = CannedResponse::CloseWithoutAnswer;
        break;
    case Fault::CloseAfterHeaders:
    case Fault::CutBody:
        // The 2000 extra bytes make sure there is a body to lose, even for a job whose good answer
        // has none. Spaces after the root element are allowed in XML, so the padding does not
        // spoil the answer itself. Both arguments are finished copies before the lambda overwrites
        // the response they come from.
        withBody(response.body.isEmpty() ? QByteArray(2000, 'x') : response.body + QByteArray(2000, ' '),
            response.headers.isEmpty() ? QByteArray("text/plain") : response.headers.first().second);
        response.action
            = fault == Fault::CutBody ? CannedResponse::CutBody : CannedResponse::CloseAfterHeaders;
        break;
    case Fault::Silence:
        response.action = CannedResponse::NeverAnswer;
        break;
    case Fault::SlowDrip:
        // Slow but steady (over 10 KiB/s): worked with, unlike a drip of bytes.
        response.action = CannedResponse::Drip;
        // 64 bytes every 5 ms are 12.8 kB per second, or about 19 kB in the 1500 ms timeout set by
        // initTestCase().
        response.dripIntervalMs = 5;
        response.dripBytes = 64; // far above 1 KiB per timeout window, even on a loaded machine
        break;
    case Fault::HugeGarbage:
        withBody(hugeGarbage(), "text/xml; charset=utf-8");
        break;
    case Fault::InvalidUtf8:
        withBody(invalidUtf8(), "text/xml; charset=utf-8");
        break;
    case Fault::EntityBomb:
        withBody(entityBomb(), "text/xml; charset=utf-8");
        break;
    case Fault::QuadraticBlowup:
        withBody(quadraticBlowup(), "text/xml; charset=utf-8");
        break;
    case Fault::ExternalEntity:
        withBody(externalEntity(), "text/xml; charset=utf-8");
        break;
    case Fault::Nesting1000:
        withBody(nested(1000), "text/xml; charset=utf-8");
        break;
    case Fault::Nesting100000:
        withBody(nested(100000), "text/xml; charset=utf-8");
        break;
    case Fault::RedirectLoop: {
        // A to A~ and back.
        const QByteArray target = request.target;
        // Starts afresh so that no body or header of the good answer remains. A request for /dav/
        // is sent to /dav/~, and that one back to /dav/, so following the redirects never reaches
        // an answer.
        response = CannedResponse();
        response.status = 301;
        response.headers = { { "Location", target.endsWith('~') ? target.chopped(1) : target + '~' } };
        break;
    }
    case Fault::RedirectWithoutLocation:
        response = CannedResponse();
        response.status = 302;
        break;
    case Fault::Refused:
    case Fault::CloseInHeaders:
    case Fault::NotHttp:
        break; // not served by the scripted server
    }
    return response;
}

// Filled inside the result slot, since the job deletes itself afterwards. The -1 values mean "not
// reported": an error of 0 is success and must not be the default, and the last two codes stay -1
// for a job that is no DavJobBase.
struct Outcome
{
    int results = 0;
    int error = -1;
    int jobErrorCode = -1;
    int responseCode = -1;
    QString errorText;
    QStringList texts;
};

} // namespace

// Needed before QTest can store a Fault in a column or fetch it again. The macro has to stand
// outside any namespace and ahead of the first such use.
Q_DECLARE_METATYPE(Fault)

namespace QuenorTest {

// Runs the job to its result and until it has deleted itself.
static bool runToEnd(QObject *context, const JobRecipe &recipe, const QUrl &base, Outcome &outcome)
{
    OrvelJob *job = recipe.make(base);
    // Turns null when the job is destroyed. After start() only this pointer may be consulted, as
    // the plain one may dangle once the event loop has run.
    QPointer<OrvelJob> alive(job);
    QObject::connect(job, &OrvelJob::result, context, [&outcome, &recipe](OrvelJob *finished) {
        // Counted, not flagged, so that a second result would show as 2 in faults().
        ++outcome.results;
        outcome.error = finished->error();
        outcome.errorText = finished->errorText();
        outcome.texts = recipe.texts(finished);
        if (auto *dav = qobject_cast<Quenor::DavJobBase *>(finished)) {
            outcome.jobErrorCode = dav->davError().jobErrorCode();
            outcome.responseCode = dav->latestResponseCode();
        }
    });
    job->start();
    // Generous: the slowest rows wait for two inactivity timeouts in a row.
    if (!QTest::qWaitFor(
            [&outcome] {
                return outcome.results > 0;
            },
            60000)) {
        qWarning("no result");
        return false;
    }
    // Waiting for the deletion also keeps the event loop running after the first result, which
    // gives a wrong second one the chance to be counted.
    if (!QTest::qWaitFor(
            [&alive] {
                return alive.isNull();
            },
            10000)) {
        qWarning("the job did not delete itself after its result");
        return false;
    }
    return true;
}

// The names must equal catalogue names exactly, because faults_data() adds rows only for recipes
// whose name is in this list.
JobFaultSuite::JobFaultSuite(const QStringList &jobs, QObject *parent) : QObject(parent), m_jobs(jobs) { }

// QTest calls this once before the first row. The value also bounds the slow drip, which has to
// bring enough data within one such period, so the two must be changed together.
void JobFaultSuite::initTestCase()
{
    // Silence ends a request after this long without traffic.
    OrvelIO::setDefaultTimeout(1500ms);
}

// Crosses each chosen job with each of the 17 faults: two jobs give 34 rows. A row starts out
// expecting the job's transfer failure with the transfer code unchecked, and the switch changes
// only what differs.
void JobFaultSuite::faults_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("expectedError");
    QTest::addColumn<int>("expectedTransferCode"); // -1: not checked

    const struct
    {
        const char *name;
        Fault fault;
    } faults[] = {
        { "refused", Fault::Refused },
        { "closed before the answer", Fault::CloseBeforeAnswer },
        { "closed inside the headers", Fault::CloseInHeaders },
        { "closed after the headers", Fault::CloseAfterHeaders },
        { "body cut short", Fault::CutBody },
        { "not HTTP", Fault::NotHttp },
        { "never answers", Fault::Silence },
        { "slow drip", Fault::SlowDrip },
        { "10 MB of garbage", Fault::HugeGarbage },
        { "invalid UTF-8", Fault::InvalidUtf8 },
        { "entity bomb", Fault::EntityBomb },
        { "quadratic entity blowup", Fault::QuadraticBlowup },
        { "external entity", Fault::ExternalEntity },
        { "1000 levels deep", Fault::Nesting1000 },
        { "100000 levels deep", Fault::Nesting100000 },
        { "redirect loop", Fault::RedirectLoop },
        { "redirect without Location", Fault::RedirectWithoutLocation },
    };
    const QList<JobRecipe> recipes = allJobRecipes();
    for (const JobRecipe &recipe : recipes) {
        if (!m_jobs.contains(recipe.name)) {
            continue;
        }
        for (const auto &[name, fault] : faults) {
            int expected = recipe.transferFailure;
            int transferCode = -1;
            switch (fault) {
            case Fault::Refused:
                transferCode = OrvelIO::CannotConnect;
                break;
            case Fault::Silence:
                transferCode = OrvelIO::TimedOut;
                break;
            case Fault::SlowDrip:
                // The answer is slow but complete, so the job must succeed.
                expected = 0;
                break;
            case Fault::HugeGarbage:
            case Fault::InvalidUtf8:
            case Fault::EntityBomb:
            case Fault::QuadraticBlowup:
            case Fault::ExternalEntity:
            case Fault::Nesting1000:
            case Fault::Nesting100000:
                // Answers are refused when they declare a DTD or nest
                // deeper than any multistatus needs.
                expected = recipe.unreadableAnswer;
                break;
            case Fault::RedirectLoop:
            case Fault::RedirectWithoutLocation:
                // Item creation follows redirects itself, five times,
                // then reports the status plus 100.
                if (recipe.name == u"item create"_s) {
                    // Gives 401 for the loop and 402 for the missing Location. These are error
                    // numbers of the job here, not HTTP statuses.
                    expected = (fault == Fault::RedirectLoop ? 301 : 302) + 100;
                } else {
                    transferCode = OrvelIO::RedirectRefused;
                }
                break;
            // Connections dropped at some point and answers that are not HTTP: the job's own error
            // is fixed, but the transfer code beneath it is left open.
            default:
                break;
            }
            QTest::addRow("%s / %s", qPrintable(recipe.name), name)
                << recipe.name << fault << expected << transferCode;
        }
    }
}

// Runs one row: sets up the server the fault calls for, runs the job until it is gone, then checks
// the recorded outcome. Nothing after runToEnd() may use the job.
void JobFaultSuite::faults()
{
    QFETCH(QString, job);
    QFETCH(Fault, fault);
    QFETCH(int, expectedError);
    QFETCH(int, expectedTransferCode);
    const JobRecipe recipe = jobRecipe(job);

    ScriptedServer server;
    QVERIFY(server.listen());
    // Each request queues its own answer on arrival, so the test need not know how many requests a
    // job sends. The recipe is captured by reference and is declared before the server, so it
    // outlives the connection.
    connect(&server, &ScriptedServer::requestReceived, &server,
        [&server, &recipe, fault](const RecordedRequest &request) {
            server.enqueue(faultyAnswer(fault, recipe, request));
        });
    // Declared outside the branch below, because the server must live until the job has ended.
    std::unique_ptr<RawReplyServer> raw;
    QUrl base = server.url(u"/"_s, u"alice"_s, password);
    if (fault == Fault::Refused) {
        // Listening makes the system pick a free port. The socket closes at the end of this block,
        // so nothing listens on that port when the job connects. Only the port of `base` changes;
        // the credentials stay in it.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        base.setPort(closed.serverPort());
    } else if (fault == Fault::CloseInHeaders || fault == Fault::NotHttp) {
        // One reply is the greeting of another protocol, the other stops in the middle of a header
        // name. Both are followed by the end of the connection.
        raw = std::make_unique<RawReplyServer>(fault == Fault::NotHttp
                ? QByteArray("SSH-2.0-OpenSSH_9.2p1\r\n")
                : QByteArray("HTTP/1.1 207 Multi-Status\r\nContent-Ty"));
        QVERIFY(raw->listen());
        base.setPort(raw->port());
    }

    Outcome outcome;
    QVERIFY(runToEnd(this, recipe, base, outcome));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.error, expectedError);
    // Skipped when the row names no code or the job reported none; both are marked by -1.
    if (expectedTransferCode >= 0 && outcome.jobErrorCode >= 0) {
        QCOMPARE(outcome.jobErrorCode, expectedTransferCode);
    }
    // Item creation ends too many redirects with the status plus 100 and
    // no text of its own; every other failure explains itself.
    const bool tooManyRedirects = job == u"item create"_s
        && (fault == Fault::RedirectLoop || fault == Fault::RedirectWithoutLocation);
    if (expectedError != 0 && !tooManyRedirects) {
        QVERIFY2(!outcome.errorText.isEmpty(), "a failed job explains itself");
    }
    // Checked for every row, since the URL in use always carries the password.
    QVERIFY(!outcome.errorText.contains(password));
    if (fault == Fault::EntityBomb || fault == Fault::QuadraticBlowup || fault == Fault::ExternalEntity) {
        // Nothing is expanded or read from local files.
        qsizetype textSize = 0;
        for (const QString &text : std::as_const(outcome.texts)) {
            textSize += text.size();
            QVERIFY2(!text.contains(u"root:"_s), qPrintable(text.left(200)));
        }
        // The limit is about a million characters, well above the few short texts a job shows and
        // well below the 20 million of the quadratic document.
        QVERIFY2(textSize < 1024 * 1024, qPrintable(QString::number(textSize)));
    }
}

} // namespace QuenorTest
