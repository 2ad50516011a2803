// Error texts for every error number, the transfer-text rules, and the job
// base's retry and conflict predicates over recorded states.
#include <Quenor/davjobbase.h>
#include <Quenor/error.h>

#include "framework/davjobbase_p.h"

#include <Orvel/orvelio.h>

#include <QMetaEnum>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;

namespace {
// A job that does nothing, for driving the base through its private object.
class BareJob : public DavJobBase
{
public:
    // The base class receives a fresh private object, which the tests then fill by hand through
    // priv(). As start() does nothing, whatever state a BareJob has was put there by the test.
    BareJob() : DavJobBase(new DavJobBasePrivate) { }
    void start() override { }
    DavJobBasePrivate *priv() const { return d_ptr.get(); }
};
} // namespace

// Checks how an Error turns its number, HTTP status, request text and transfer code into the
// sentence a user reads, and how a job stores such an error and answers questions about it. No
// request is sent: errors are built directly and job states are written through BareJob::priv().
// The expected sentences are spelled out in English or built with OrvelIO::buildErrorString(), so
// initTestCase() has to fix the language before any text is made.
class TestError : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void defaults();
    void copiesKeepValues();
    void errorText_data();
    void errorText();
    void translatedJobError_data();
    void translatedJobError();
    void transferSentenceFillsFirstPlaceholder();
    void serverWords_data();
    void serverWords();
    void noStatusShownWithoutOne_data();
    void noStatusShownWithoutOne();
    void retryAndConflict_data();
    void retryAndConflict();
    void davErrorAndAdoption();
    void privateForwardsToJob();
};

void TestError::initTestCase()
{
    // The texts below are the untranslated ones.
    qunsetenv("LANGUAGE");
    // LANGUAGE, LC_ALL and LC_MESSAGES take precedence over LANG, so they must be gone for the "C"
    // set below to have an effect.
    qunsetenv("LC_ALL");
    qunsetenv("LC_MESSAGES");
    qputenv("LANG", "C");
}

void TestError::defaults()
{
    // A default-constructed Error means "no error": every code is 0 and every text is empty,
    // including those that are composed on demand.
    const Error error;
    QCOMPARE(error.errorNumber(), NoError);
    QCOMPARE(error.responseCode(), 0);
    QCOMPARE(error.jobErrorCode(), 0);
    QVERIFY(error.internalErrorText().isEmpty());
    QVERIFY(error.errorText().isEmpty());
    QVERIFY(error.translatedJobError().isEmpty());
}

void TestError::copiesKeepValues()
{
    // The arguments are the error number, the HTTP status, the text of the request and the
    // transfer layer's code.
    Error original(ErrItemModify, 412, u"etag mismatch"_s, int(OrvelIO::Conflict));
    const Error copy = original;
    // The copy was made before the move, so it must keep its values when the original gives its
    // own up.
    Error moved = std::move(original);
    original = Error(); // a moved-from error may be assigned to
    // The braces copy both objects into an initializer list, so the loop checks copies of the copy
    // and of the moved-to object.
    for (const Error &e : { copy, moved }) {
        QCOMPARE(e.errorNumber(), ErrItemModify);
        QCOMPARE(e.responseCode(), 412);
        QCOMPARE(e.internalErrorText(), u"etag mismatch"_s);
        QCOMPARE(e.jobErrorCode(), int(OrvelIO::Conflict));
    }
    // The assignment must replace the former values, 412 and the text among them, with the
    // defaults.
    QCOMPARE(original.errorNumber(), NoError);
}

void TestError::errorText_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("responseCode");
    QTest::addColumn<QString>("internalText");
    QTest::addColumn<QString>("text");

    const QString boom = u"boom"_s;
    // The short reason, what the server said (the request's text), the status.
    QTest::newRow("300/404") << 300 << 404 << boom
                             << u"There was a problem with the request.\nResource not found: boom (404)."_s;
    QTest::newRow("300/403") << 300 << 403 << boom
                             << u"There was a problem with the request.\nAccess forbidden: boom (403)."_s;
    QTest::newRow("300/401")
        << 300 << 401 << boom
        << u"There was a problem with the request.\nInvalid username/password: boom (401)."_s;
    QTest::newRow("300/500") << 300 << 500 << boom
                             << u"There was a problem with the request.\nHTTP error: boom (500)."_s;
    // Without a request text the colon goes as well, so the line reads "Resource not found (404)."
    // with no gap.
    QTest::newRow("300/404, no text")
        << 300 << 404 << QString() << u"There was a problem with the request.\nResource not found (404)."_s;
    // With neither status nor text the sentence ends at "HTTP error", without brackets and without
    // a full stop.
    QTest::newRow("300/0") << 300 << 0 << QString() << u"There was a problem with the request.\nHTTP error"_s;
    // Some numbers have a fixed sentence; "boom" is passed in to show that it does not leak into
    // the text.
    QTest::newRow("301") << 301 << 0 << boom << u"Protocol for the collection does not support MULTIGET"_s;
    QTest::newRow("302")
        << 302 << 500 << boom
        << u"The server encountered an error that prevented it from completing your request: boom (500)"_s;
    // The failed operations share one pattern: a fixed sentence, a line break, the request's text
    // and the status in brackets. Rows 330, 400, 410 and 420 follow it as well.
    QTest::newRow("310")
        << 310 << 404 << boom
        << u"There was a problem with the request. The collection has not been deleted from the server.\nboom (404)."_s;
    // The 207 is passed in and must not be shown: the fault lies in the content of the answer, not
    // in its status.
    QTest::newRow("320") << 320 << 207 << boom << u"Invalid responses from backend"_s;
    QTest::newRow("321") << 321 << 0 << boom << u"Error setting focus for XQuery"_s;
    QTest::newRow("322") << 322 << 0 << boom << u"Invalid XQuery submitted by DAV implementation"_s;
    QTest::newRow("330")
        << 330 << 403 << boom
        << u"There was a problem with the request. The collection has not been modified on the server.\nboom (403)."_s;
    QTest::newRow("331") << 331 << 0 << boom << u"No properties to change or remove"_s;
    QTest::newRow("332 without details")
        << 332 << 207 << QString() << u"There was an error when modifying the properties"_s;
    // The details go under a heading line of their own, which the row before shows to be missing
    // when there are none. The 207 appears in neither.
    QTest::newRow("332 with details")
        << 332 << 207 << u"Forbidden: displayname"_s
        << u"There was an error when modifying the properties\nThe server returned more information:\nForbidden: displayname"_s;
    QTest::newRow("400")
        << 400 << 500 << boom
        << u"There was a problem with the request. The item has not been created on the server.\nboom (500)."_s;
    QTest::newRow("410")
        << 410 << 423 << boom
        << u"There was a problem with the request. The item has not been deleted from the server.\nboom (423)."_s;
    QTest::newRow("420")
        << 420 << 412 << boom
        << u"There was a problem with the request. The item was not modified on the server.\nboom (412)."_s;
    QTest::newRow("430") << 430 << 0 << boom << u"There was a problem with the request."_s;
    QTest::newRow("431")
        << 431 << 0 << boom
        << u"There was a problem with the request. The requested MIME types are not supported."_s;
    // The status and the text are left out on purpose of the sentence: a caller reading 440 learns
    // to list the collection in full, whatever the server answered.
    QTest::newRow("440")
        << 440 << 403 << boom
        << u"The server no longer accepts the synchronization state of the collection; it has to "
           "be listed in full."_s;
    QTest::newRow("441") << 441 << 405 << boom
                         << u"The server does not support listing only the changes of the collection."_s;
    QTest::newRow("442") << 442 << 0 << boom
                         << u"Protocol for the collection does not support queries for item data"_s;
    // Placeholder-looking text inside the argument stays as it is.
    QTest::newRow("410, %1 in the text")
        << 410 << 500 << u"50%1 done %2"_s
        << u"There was a problem with the request. The item has not been deleted from the server.\n50%1 done %2 (500)."_s;
    // Zero and numbers without a meaning give no text at all, even with a status of 500 and a
    // request text at hand.
    QTest::newRow("0") << 0 << 500 << boom << QString();
    QTest::newRow("unknown 999") << 999 << 500 << boom << QString();
    QTest::newRow("unknown 1") << 1 << 0 << boom << QString();
}

void TestError::errorText()
{
    QFETCH(int, number);
    QFETCH(int, responseCode);
    QFETCH(QString, internalText);
    QFETCH(QString, text);
    // The transfer code is 0 here, so the request's text is used as it is and not set into a
    // sentence of the transfer layer.
    const Error error(ErrorNumber(number), responseCode, internalText, 0);
    QCOMPARE(error.errorText(), text);
}

// The second column tells whether the request's text is returned unchanged or wrapped by the
// transfer layer. Zero and negative codes are no transfer errors, so they leave the text alone.
void TestError::translatedJobError_data()
{
    QTest::addColumn<int>("jobErrorCode");
    QTest::addColumn<bool>("verbatim");
    QTest::newRow("0") << 0 << true;
    QTest::newRow("negative") << -7 << true;
    QTest::newRow("163, a sentence of its own") << int(OrvelIO::WorkerDefined) << true;
    QTest::newRow("1") << 1 << false;
    QTest::newRow("timed out") << int(OrvelIO::TimedOut) << false;
    QTest::newRow("access denied") << int(OrvelIO::AccessDenied) << false;
    // 162 and 164 are the neighbours of 163, so these two rows catch a range check where a single
    // value is meant.
    QTest::newRow("162") << 162 << false;
    QTest::newRow("164") << 164 << false;
}

void TestError::translatedJobError()
{
    QFETCH(int, jobErrorCode);
    QFETCH(bool, verbatim);
    const QString text = u"the request's own text"_s;
    const Error error(ErrItemCreate, 500, text, jobErrorCode);
    // The wrapped form is computed with the same library call, so the test checks the choice
    // between the two forms without depending on the library's wording.
    QCOMPARE(error.translatedJobError(), verbatim ? text : OrvelIO::buildErrorString(jobErrorCode, text));
}

void TestError::transferSentenceFillsFirstPlaceholder()
{
    const QString text = u"127.0.0.1:1"_s;
    // The error is built by hand, so nothing connects to the address; it is just the text that the
    // sentence should contain.
    const Error error(ErrCollectionDelete, 0, text, int(OrvelIO::CannotConnect));
    const QString sentence = OrvelIO::buildErrorString(int(OrvelIO::CannotConnect), text);
    // An empty sentence would let the comparisons below succeed without the transfer failure being
    // named at all.
    QVERIFY(!sentence.isEmpty());
    // No answer, no status: the sentence ends the text.
    QCOMPARE(error.errorText(),
        u"There was a problem with the request. The collection has not been deleted from the server.\n"_s
            + sentence);
    // ErrRequest uses the status reason instead.
    QCOMPARE(Error(ErrRequest, 404, text, int(OrvelIO::DoesNotExist)).errorText(),
        u"There was a problem with the request.\nResource not found (404)."_s);
    // ... followed by what the server said.
    QCOMPARE(Error(ErrRequest, 404, text + u"\n404 Not Found: no such item"_s, int(OrvelIO::DoesNotExist))
                 .errorText(),
        u"There was a problem with the request.\nResource not found: 404 Not Found: no such item (404)."_s);
    // Without an answer, the transfer failure names itself instead of "HTTP error".
    QCOMPARE(Error(ErrRequest, 0, text, int(OrvelIO::CannotConnect)).errorText(),
        u"There was a problem with the request.\n"_s + sentence);
    // The one expected transfer sentence written out in full. It shows the host name in the
    // placeholder and the full stop that the sentence brings itself, with no status after it.
    QCOMPARE(Error(ErrRequest, 0, u"nowhere.invalid"_s, int(OrvelIO::UnknownHost)).errorText(),
        u"There was a problem with the request.\nHost not found: nowhere.invalid."_s);
}

void TestError::serverWords_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("responseCode");
    QTest::addColumn<QString>("internalText");
    QTest::addColumn<int>("jobErrorCode");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("text");

    // For transfers the internal text is the URL, a line break and then the status line. The first
    // line fills the placeholder of the sentence, and the rest is the server's answer.
    const QString url = u"http://127.0.0.1/cal/a.ics"_s;
    // The fixed first lines for the numbers 400 and 330, kept apart so that each row shows the
    // part that varies.
    const QString created
        = u"There was a problem with the request. The item has not been created on the server.\n"_s;
    const QString modified
        = u"There was a problem with the request. The collection has not been modified on the server.\n"_s;
    const QString dtend = u"DTEND must occur after DTSTART"_s;
    // A PUT: the transfer's sentence with the URL, the server's words as its detail.
    QTest::newRow("PUT, 403 with a condition")
        << 400 << 403 << url + u"\n403 Forbidden"_s << int(OrvelIO::AccessDenied) << u"valid-calendar-data"_s
        << dtend
        << created + u"The server refused the request for "_s + url
            + u". Server answer: valid-calendar-data: DTEND must occur after DTSTART (403)."_s;
    // Without a condition the sentence is "Access denied to"; the row above, which has one,
    // expects "The server refused the request for". The description also displaces the "read-only"
    // already quoted in the status line.
    QTest::newRow("PUT, 403 with words only")
        << 400 << 403 << url + u"\n403 Forbidden: read-only"_s << int(OrvelIO::AccessDenied) << QString()
        << u"read-only calendar"_s
        << created + u"Access denied to "_s + url + u". Server answer: read-only calendar (403)."_s;
    // A condition alone stands as the whole server answer, with no colon after it. The sentence
    // for a 507 stays the one about an internal error, unlike for a 403.
    QTest::newRow("PUT, 507 with a condition only")
        << 400 << 507 << url + u"\n507 Insufficient Storage"_s << int(OrvelIO::ServerError)
        << u"quota-not-exceeded"_s << QString()
        << created + u"The server reported an internal error for "_s + url
            + u". Server answer: quota-not-exceeded (507)."_s;
    // When the server gave neither a condition nor a description, the status line is used as its
    // answer.
    QTest::newRow("PUT, nothing said")
        << 400 << 403 << url + u"\n403 Forbidden"_s << int(OrvelIO::AccessDenied) << QString() << QString()
        << created + u"Access denied to "_s + url + u". Server answer: 403 Forbidden (403)."_s;
    // A DAV request: the status line, the words in place of what the
    // transfer layer quoted.
    QTest::newRow("PROPPATCH, no type: words after the status line")
        << 330 << 400 << u"400 Request Failed"_s << 0 << QString()
        << u"Bad color format (should be '#XXXXXXXX')"_s
        << modified + u"400 Request Failed: Bad color format (should be '#XXXXXXXX') (400)."_s;
    // The description repeats what the status line already quotes, and the expected text has it
    // once.
    QTest::newRow("PROPPATCH, text/plain: quoted once")
        << 330 << 400 << u"400 Bad Request: Bad color format (should be '#XXXXXXXX')"_s << 0 << QString()
        << u"Bad color format (should be '#XXXXXXXX')"_s
        << modified + u"400 Bad Request: Bad color format (should be '#XXXXXXXX') (400)."_s;
    // The quoted "Bad color" is replaced by the fuller "Bad color format" and not followed by it.
    // The status line is cut at the colon, even though no reason phrase precedes it.
    QTest::newRow("PROPPATCH, no reason phrase")
        << 330 << 400 << u"400: Bad color"_s << 0 << QString() << u"Bad color format"_s
        << modified + u"400: Bad color format (400)."_s;
    // For ErrRequest a condition changes the reason from "Access forbidden" to "Refused by the
    // server", because the server named a rule and not missing rights.
    QTest::newRow("REPORT, 403 with a condition")
        << 300 << 403 << u"403 Forbidden"_s << 0 << u"number-of-matches-within-limits"_s << QString()
        << u"There was a problem with the request.\nRefused by the server: number-of-matches-within-limits (403)."_s;
    QTest::newRow("REPORT, 403 with words only")
        << 300 << 403 << u"403 Forbidden"_s << 0 << QString() << u"no access"_s
        << u"There was a problem with the request.\nAccess forbidden: no access (403)."_s;
    // The reason already says what 404 means, so the URL and the status line drop out and the
    // description alone follows.
    QTest::newRow("GET, 404 with words")
        << 300 << 404 << url + u"\n404 Not Found: gone"_s << int(OrvelIO::DoesNotExist) << QString()
        << u"gone for good"_s
        << u"There was a problem with the request.\nResource not found: gone for good (404)."_s;
    // A text of the job's own (a 207 to a PUT) keeps it, the words follow.
    QTest::newRow("own text, condition only")
        << 400 << 409 << u"The server answered with a multistatus instead of storing the item."_s << 0
        << u"no-uid-conflict"_s << QString()
        << created
            + u"The server answered with a multistatus instead of storing the item. (no-uid-conflict) (409)."_s;
    // Without an answer nobody spoke, whatever the fields say.
    QTest::newRow("no answer") << 400 << 0 << u"127.0.0.1"_s << int(OrvelIO::CannotConnect)
                               << u"valid-calendar-data"_s << dtend
                               << created
            + OrvelIO::buildErrorString(int(OrvelIO::CannotConnect), u"127.0.0.1"_s);
}

// Each row is checked twice, first on the Error itself and then after a job has adopted it,
// because the condition and the description have to survive that step.
void TestError::serverWords()
{
    QFETCH(int, number);
    QFETCH(int, responseCode);
    QFETCH(QString, internalText);
    QFETCH(int, jobErrorCode);
    QFETCH(QString, condition);
    QFETCH(QString, description);
    QFETCH(QString, text);
    const Error error(ErrorNumber(number), responseCode, internalText, jobErrorCode, condition, description);
    QCOMPARE(error.errorText(), text);
    QCOMPARE(error.serverCondition(), condition);
    QCOMPARE(error.serverDescription(), description);
    // Copies and adoption by another job keep them.
    BareJob job;
    // Adoption and text are two steps in this order: setErrorTextFromDavError() composes the text
    // from the error stored just before.
    job.priv()->setDavError(error);
    job.priv()->setErrorTextFromDavError();
    QCOMPARE(job.errorText(), text);
    QCOMPARE(job.davError().serverCondition(), condition);
    QCOMPARE(job.davError().serverDescription(), description);
    // A failure recorded later is not given the earlier one's words.
    job.priv()->setError(number);
    // The same number is recorded again, so a comparison of numbers could not tell the two
    // failures apart. Recording alone must clear the words.
    QVERIFY(job.davError().serverCondition().isEmpty());
    QVERIFY(job.davError().serverDescription().isEmpty());
}

// A failure without an HTTP answer names no status: no "(0)", whatever the
// number and whatever the transfer reported.
void TestError::noStatusShownWithoutOne_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("jobErrorCode");
    // The rows come from the enum's own meta data, so a number added later is covered without a
    // change here.
    const QMetaEnum numbers = QMetaEnum::fromType<ErrorNumber>();
    // Guards against an enum that yields few or no keys, in which case the test would pass while
    // checking next to nothing. With at least 21 keys and five codes each there are 105 rows or
    // more.
    QVERIFY(numbers.keyCount() > 20);
    for (int i = 0; i < numbers.keyCount(); ++i) {
        // Zero and WorkerDefined pass the text through unchanged, and the other codes wrap it in a
        // sentence, so both ways of composing the text are covered.
        for (const int code : { 0, int(OrvelIO::CannotConnect), int(OrvelIO::TimedOut),
                 int(OrvelIO::WorkerDefined), int(OrvelIO::InvalidHeader) }) {
            // The key and the code together make the row name, so a failure tells at once which
            // combination showed a status.
            QTest::addRow("%s, transfer %d", numbers.key(i), code) << numbers.value(i) << code;
        }
    }
}

void TestError::noStatusShownWithoutOne()
{
    QFETCH(int, number);
    QFETCH(int, jobErrorCode);
    // The status is fixed at 0, which stands for "no answer" and is not a number to show to the
    // user.
    const QString text = Error(ErrorNumber(number), 0, u"127.0.0.1"_s, jobErrorCode).errorText();
    QVERIFY2(!text.contains(u"(0)"_s), qPrintable(text));
    QVERIFY2(!text.contains(u"status 0"_s), qPrintable(text));
}

void TestError::retryAndConflict_data()
{
    QTest::addColumn<int>("responseCode");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("jobErrorCode");
    QTest::addColumn<bool>("canRetryLater");
    QTest::addColumn<bool>("hasConflict");

    // An untouched job is neither retryable nor in conflict, so neither predicate may treat a
    // status of 0 as a failure.
    QTest::newRow("nothing happened") << 0 << 0 << 0 << false << false;
    // No answer: retryable only when the transfer failed on the way.
    for (const auto code :
        { OrvelIO::UnknownHost, OrvelIO::CannotConnect, OrvelIO::ConnectionBroken, OrvelIO::TimedOut,
            OrvelIO::ProxyFailure, OrvelIO::TimeLimitExceeded, OrvelIO::NetworkUnreachable }) {
        // These codes stand for a connection that failed or broke off, where the same request may
        // succeed later.
        QTest::addRow("no answer, transfer error %d", int(code))
            << 0 << int(ErrCollectionDelete) << int(code) << true << false;
    }
    // Refusals before anything was sent, and failures a retry meets again.
    QTest::newRow("refused before sending, no transfer code")
        << 0 << int(ErrNoMultiget) << 0 << false << false;
    QTest::newRow("header refused before sending")
        << 0 << int(ErrItemModify) << int(OrvelIO::InvalidHeader) << false << false;
    // These failures would repeat, as a malformed URL does, or were intended, as a cancellation
    // was, so a later retry is not offered. The status is 0 as in the first group, so the transfer
    // code alone makes the difference.
    for (const auto code : { OrvelIO::TlsFailure, OrvelIO::TlsRefused, OrvelIO::RedirectRefused,
             OrvelIO::AnswerTooLarge, OrvelIO::TokenRefused, OrvelIO::Cancelled, OrvelIO::UnsupportedProtocol,
             OrvelIO::MalformedUrl, OrvelIO::WorkerDefined }) {
        QTest::addRow("no answer, transfer error %d", int(code))
            << 0 << int(ErrRequest) << int(code) << false << false;
    }
    // A transfer code on a job without error is no failure.
    QTest::newRow("transfer code without error") << 0 << 0 << int(OrvelIO::TimedOut) << false << false;
    // Here the status decides and the transfer code stays 0. The list includes statuses that need
    // action first, such as 401 for the login and 423 for a lock.
    for (int code : { 401, 402, 407, 408, 423, 429, 501, 502, 503, 504, 507, 511 }) {
        QTest::addRow("%d", code) << code << int(ErrItemCreate) << 0 << true << false;
    }
    // Transient statuses count even on a job that recorded no error.
    QTest::newRow("503 without error") << 503 << 0 << 0 << true << false;
    // 500 is deliberately not retryable although 501 to 504 are, and success codes do not become
    // retryable because the job recorded an error.
    for (int code : { 200, 204, 207, 400, 403, 404, 405, 409, 410, 415, 500, 505, 508 }) {
        QTest::addRow("%d", code) << code << int(ErrItemCreate) << 0 << false << false;
    }
    // 412 means that a precondition such as an etag no longer holds. Sending the same request
    // again would fail again, so it is a conflict and not a case for a retry.
    QTest::newRow("412") << 412 << int(ErrItemModify) << 0 << false << true;
    QTest::newRow("412 without error") << 412 << 0 << 0 << false << true;
}

void TestError::retryAndConflict()
{
    QFETCH(int, responseCode);
    QFETCH(int, error);
    QFETCH(int, jobErrorCode);
    QFETCH(bool, canRetryLater);
    QFETCH(bool, hasConflict);
    BareJob job;
    // The state is written directly in place of a finished transfer, and all three values must be
    // set before the predicates are asked.
    job.priv()->setLatestResponseCode(responseCode);
    job.priv()->setError(error);
    job.priv()->setJobErrorCode(jobErrorCode);
    QCOMPARE(job.latestResponseCode(), responseCode);
    QCOMPARE(job.canRetryLater(), canRetryLater);
    QCOMPARE(job.hasConflict(), hasConflict);
}

void TestError::davErrorAndAdoption()
{
    BareJob job;
    QCOMPARE(job.latestResponseCode(), 0);
    // A job that has not failed hands out an Error with NoError, so callers can ask for it at any
    // time.
    QCOMPARE(job.davError().errorNumber(), NoError);

    // Adopting another job's error leaves the text to the caller.
    const Error adopted(ErrItemCreate, 500, u"boom"_s, 0);
    job.priv()->setDavError(adopted);
    // Adoption fills the job's own error code and status too, so code that looks at the job alone
    // sees the failure.
    QCOMPARE(job.error(), int(ErrItemCreate));
    QCOMPARE(job.latestResponseCode(), 500);
    QVERIFY(job.errorText().isEmpty());
    // The Error read back must match the adopted one in every value, with no transfer code made up
    // on the way.
    const Error e = job.davError();
    QCOMPARE(e.errorNumber(), ErrItemCreate);
    QCOMPARE(e.responseCode(), 500);
    QCOMPARE(e.internalErrorText(), u"boom"_s);
    QCOMPARE(e.jobErrorCode(), 0);

    job.priv()->setErrorTextFromDavError();
    QCOMPARE(job.errorText(), adopted.errorText());

    // Values recorded after the adoption must show up in the next davError(), so it may not return
    // the adopted error as it was.
    job.priv()->setJobErrorCode(int(OrvelIO::TimedOut));
    job.priv()->setInternalErrorText(u"late"_s);
    QCOMPARE(job.davError().jobErrorCode(), int(OrvelIO::TimedOut));
    QCOMPARE(job.davError().internalErrorText(), u"late"_s);
}

void TestError::privateForwardsToJob()
{
    // The job is created on the heap and never deleted here, because it deletes itself once its
    // result is out. On the stack it would be destroyed twice.
    auto *job = new BareJob;
    // Becomes null when the job is destroyed, so the end of the test can ask about it without
    // touching the dangling raw pointer.
    QPointer<BareJob> alive(job);
    QSignalSpy results(job, &OrvelJob::result);
    job->priv()->setError(int(ErrItemDelete));
    job->priv()->setErrorText(u"text"_s);
    QCOMPARE(job->error(), int(ErrItemDelete));
    QCOMPARE(job->errorText(), u"text"_s);
    job->priv()->emitResult();
    // A second call must not report a second result, as listeners would handle the same job twice.
    // It also relies on the deletion being deferred, since the job is still used here.
    job->priv()->emitResult();
    QCOMPARE(results.count(), 1);
    // QTRY_VERIFY runs the event loop while it waits, which gives the deferred deletion its
    // chance; a plain QVERIFY would look too early.
    QTRY_VERIFY(alive.isNull());
}

// The QCoreApplication created here supplies the event loop that the deferred deletion in the last
// test depends on.
QTEST_GUILESS_MAIN(TestError)
#include "tst_error.moc"
