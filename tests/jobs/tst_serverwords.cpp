// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
//
// What a server says about a refusal reaches every job's error text: the
// DAV condition of its DAV:error body and its description, or its line of
// text, with the job's error number unchanged.
#include "itemjobtesthelpers.h"
#include "jobcatalog.h"

#include <Quenor/davcollectionmodifyjob.h>
#include <Quenor/davitemcreatejob.h>
#include <Quenor/davitemmodifyjob.h>

#include <Orvel/orvelio.h>

#include <QPointer>

using namespace Qt::StringLiterals;
using namespace Quenor;
using namespace QuenorTest;
using namespace ItemJobTest;

// Has the scripted server refuse the requests of many jobs and checks how the refusal shows in
// each job's outcome. One test takes the jobs from the recipe catalogue and looks for the server's
// words inside the text; the other compares complete texts for creating, modifying and changing a
// collection. Both build the refusal in a data table, queue it, and hand a newly made job to
// run(), which copies the outcome before the job is gone.
Q_DECLARE_METATYPE(QuenorTest::CannedResponse)

namespace {

// How Cyrus refuses an event whose DTEND is before its DTSTART.
const QByteArray cyrusRefusal
    = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<D:error xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
      "<C:valid-calendar-data/>"
      "<D:responsedescription>DTEND must occur after DTSTART</D:responsedescription>"
      "</D:error>";

// An empty content type means that no such header is added, which is how the plain text rows get
// an answer without one.
CannedResponse refusal(int status, const QByteArray &body, const QByteArray &contentType)
{
    CannedResponse response = answer(status, body);
    if (!contentType.isEmpty()) {
        response.headers.append({ "Content-Type", contentType });
    }
    return response;
}

// The start values show what did not happen: -1 stays when no result was delivered, or for the
// response code when the job is no DavJobBase.
struct Outcome
{
    int error = -1;
    int responseCode = -1;
    QString text;
};

// Runs `job` to its result and reads it there: the job deletes itself after.
Outcome run(OrvelJob *job)
{
    Outcome outcome;
    // Turns null when the job is destroyed, which is what the wait below looks for. The job must
    // not be touched after that, so everything needed is copied inside the result handler.
    QPointer<OrvelJob> alive(job);
    QObject::connect(job, &OrvelJob::result, job, [&outcome](OrvelJob *done) {
        outcome.error = done->error();
        outcome.text = done->errorText();
        if (const auto *dav = qobject_cast<DavJobBase *>(done)) {
            outcome.responseCode = dav->latestResponseCode();
        }
    });
    job->start();
    // Waiting for the deletion rather than the signal also covers the result, as it is delivered
    // first. A job still alive after 15 seconds is marked with -2.
    if (!QTest::qWaitFor(
            [&alive] {
                return alive.isNull();
            },
            15000)) {
        outcome.error = -2; // no result
    }
    return outcome;
}

} // namespace

class TestServerWords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The expected texts are English. These three variables take precedence over LANG when
        // messages are looked up, so setting LANG alone would not be enough on a translated
        // desktop.
        qunsetenv("LANGUAGE");
        qunsetenv("LC_ALL");
        qunsetenv("LC_MESSAGES");
        qputenv("LANG", "C");
    }

    // Every job, every request refused the same way.
    void everyJobQuotesTheServer_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<CannedResponse>("refused");
        QTest::addColumn<QString>("said");
        // Two rows for each recipe. The first expects the condition's name without its namespace,
        // a colon, and the description; the second expects the body as it is.
        for (const JobRecipe &recipe : allJobRecipes()) {
            QTest::addRow("%s, DAV:error", qPrintable(recipe.name))
                << recipe.name << refusal(403, cyrusRefusal, "application/xml; charset=utf-8")
                << u"valid-calendar-data: DTEND must occur after DTSTART"_s;
            // No Content-Type: still the server's words.
            QTest::addRow("%s, plain text", qPrintable(recipe.name))
                << recipe.name << refusal(400, "Bad color format (should be '#XXXXXXXX')", QByteArray())
                << u"Bad color format (should be '#XXXXXXXX')"_s;
        }
    }

    void everyJobQuotesTheServer()
    {
        QFETCH(QString, job);
        QFETCH(CannedResponse, refused);
        QFETCH(QString, said);
        const JobRecipe recipe = jobRecipe(job);
        ScriptedServer server;
        QVERIFY(server.listen());
        // Some jobs send several requests, so the same refusal is queued twelve times to have one
        // ready for each.
        for (int i = 0; i < 12; ++i) {
            server.enqueue(refused);
        }
        const Outcome outcome = run(recipe.make(server.url(u"/"_s, user, password)));
        // The number is the one the recipe names for a failed transfer, so the added words must
        // not change how callers tell errors apart.
        QCOMPARE(outcome.error, recipe.transferFailure);
        QVERIFY2(outcome.text.contains(said), qPrintable(outcome.text));
        // A refusal of what was sent is no permissions problem.
        QVERIFY2(!outcome.text.contains(u"ccess denied"_s), qPrintable(outcome.text));
        // The first letter is left out so that the text matches with a capital or a small a.
        QVERIFY2(!outcome.text.contains(u"ccess forbidden"_s), qPrintable(outcome.text));
        // The HTTP status closes the text, for example " (403)." in the DAV:error rows.
        QVERIFY2(outcome.text.endsWith(u" (%1)."_s.arg(refused.status)), qPrintable(outcome.text));
    }

    // The whole texts of the three changes a user makes most.
    void changeTexts_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<CannedResponse>("refused");
        QTest::addColumn<int>("responseCode");
        QTest::addColumn<QString>("text");
        // The port is not known until the server listens, so PORT holds its place and is replaced
        // when the texts are compared.
        const QString itemUrl = u"http://127.0.0.1:PORT/cal/a.ics"_s;
        QTest::newRow("create, Cyrus")
            << u"create"_s << refusal(403, cyrusRefusal, "text/xml") << 403
            << u"There was a problem with the request. The item has not been created on the server.\n"
               "The server refused the request for "_s
                + itemUrl + u". Server answer: valid-calendar-data: DTEND must occur after DTSTART (403)."_s;
        // The condition has an href inside it and no description, so the href follows the name in
        // brackets: "no-uid-conflict (/cal/b.ics)".
        QTest::newRow("modify, UID taken")
            << u"modify"_s
            << refusal(409,
                   "<d:error xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><c:no-uid-conflict>"
                   "<d:href>/cal/b.ics</d:href></c:no-uid-conflict></d:error>",
                   "application/xml")
            << 409
            << u"There was a problem with the request. The item was not modified on the server.\n"
               "The server reported a conflict for "_s
                + itemUrl + u". Server answer: no-uid-conflict (/cal/b.ics) (409)."_s;
        // Here the HTTP answer itself is a multistatus. The 409 comes from inside its body, and
        // the job reports that one as its response code.
        QTest::newRow("modify, Xandikos multistatus")
            << u"modify"_s << CannedResponse::multistatus(uidConflictMultistatus) << 409
            << u"There was a problem with the request. The item was not modified on the server.\n"
               "no-uid-conflict: UID already in use. (409)."_s;
        QTest::newRow("collection modify, SOGo")
            << u"collection modify"_s
            << refusal(400, "Bad color format (should be '#XXXXXXXX')", "text/plain; charset=utf-8") << 400
            << u"There was a problem with the request. The collection has not been modified on the server.\n"
               "400 Bad Request: Bad color format (should be '#XXXXXXXX') (400)."_s;
        // With nothing in the body, the text falls back to the status and its standard phrase.
        QTest::newRow("collection modify, no condition")
            << u"collection modify"_s << refusal(403, QByteArray(), QByteArray()) << 403
            << u"There was a problem with the request. The collection has not been modified on the server.\n"
               "403 Forbidden (403)."_s;
    }

    void changeTexts()
    {
        QFETCH(QString, job);
        QFETCH(CannedResponse, refused);
        QFETCH(int, responseCode);
        QFETCH(QString, text);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(refused);
        // The item carries an etag, as one that was read from the server would. The create branch
        // clears it on a copy, since a new item has none yet.
        const DavItem item(DavUrl(server.url(u"/cal/a.ics"_s, user, password), CalDav), u"text/calendar"_s,
            "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", u"\"1\""_s);
        OrvelJob *made = nullptr;
        if (job == "create"_L1) {
            DavItem fresh = item;
            fresh.setEtag(QString());
            made = new DavItemCreateJob(fresh);
        } else if (job == "modify"_L1) {
            made = new DavItemModifyJob(item);
        } else {
            // Any job name other than "create" and "modify" ends up here. The colour is invalid on
            // purpose, but the refusal comes from the queued answer and not from the value.
            auto *modify = new DavCollectionModifyJob(DavUrl(server.url(u"/cal/"_s, user, password), CalDav));
            modify->setProperty(u"calendar-color"_s, u"#zz"_s, u"http://apple.com/ns/ical/"_s);
            made = modify;
        }
        const Outcome outcome = run(made);
        QCOMPARE(outcome.responseCode, responseCode);
        // Compares the complete text, so a change of wording or punctuation fails. Rows without
        // PORT pass through replace() unchanged.
        QCOMPARE(outcome.text, QString(text).replace(u"PORT"_s, QString::number(server.port())));
    }
};

QTEST_GUILESS_MAIN(TestServerWords)
#include "tst_serverwords.moc"
