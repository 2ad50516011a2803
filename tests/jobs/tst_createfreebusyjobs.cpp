// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Collection creation and free-busy queries over the scripted server: the bodies sent, the order of
// requests (fallbacks, the "exists" check), and how answers are judged.
#include "collectionjobtesthelpers.h"
#include "scriptedserver.h"

#include <Quenor/davcollectioncreatejob.h>
#include <Quenor/davfreebusyjob.h>

#include <QTimeZone>

#include <memory>

using namespace Qt::StringLiterals;
using namespace QuenorTest;
using namespace CollectionJobTests;
using Quenor::DavCollectionCreateJob;
using Quenor::DavFreeBusyJob;
using Quenor::DavUrl;

// QTest keeps table cells by meta type, and the answer columns below hold lists of canned
// responses, so the type is declared to Qt's meta-type system. The macro has to stand at global
// scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(QuenorTest::CannedResponse)

namespace {
// Expected names are built from these namespace URIs and not from prefixes, so a request may bind
// whatever prefix it likes and still match.
const QString calNs = u"urn:ietf:params:xml:ns:caldav"_s;
const QString cardNs = u"urn:ietf:params:xml:ns:carddav"_s;
const QString appleNs = u"http://apple.com/ns/ical/"_s;

// "ns|name=text" of each property below <root>/set/prop; nested elements as
// "ns|name[child,child]".
QStringList setProperties(const QDomElement &root)
{
    // Entries keep document order, so comparing the list also checks the order in which properties
    // are sent. If set or prop is missing, the null element ends the loop at once and the list is
    // empty.
    QStringList content;
    const QDomElement prop = root.firstChildElement(u"set"_s).firstChildElement(u"prop"_s);
    for (QDomElement e = prop.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        QString entry = e.namespaceURI() + u'|' + e.localName();
        // A property with child elements is described by those children alone, and one without by
        // its text. A child shows its local name, plus its name attribute if it has one: a comp
        // element named VEVENT becomes "comp=VEVENT", while the collection element inside
        // resourcetype stays "collection".
        if (!e.firstChildElement().isNull()) {
            QStringList children;
            for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) {
                children << c.localName()
                        + (c.hasAttribute(u"name"_s) ? u'=' + c.attribute(u"name"_s) : QString());
            }
            entry += u'[' + children.join(u',') + u']';
        } else {
            entry += u'=' + e.text();
        }
        content << entry;
    }
    return content;
}

// The condition goes in as raw XML. Only the prefix d is bound here, so a condition from another
// namespace must declare its own prefix, as the valid-calendar-data row does.
QByteArray errorBody(const QByteArray &condition)
{
    return "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\">" + condition + "</d:error>";
}

// The Content-Type header is added only along with a body. answer(201) therefore has no type at
// all, and a free-busy row with an empty body loses the type given in its table row.
CannedResponse answer(
    int status, const QByteArray &body = QByteArray(), const QByteArray &type = "text/xml; charset=utf-8")
{
    CannedResponse canned;
    canned.status = status;
    canned.body = body;
    if (!body.isEmpty()) {
        canned.headers = { { "Content-Type", type } };
    }
    return canned;
}

// A mkcalendar-response (RFC 4791, 5.3.1) with one propstat per status.
QByteArray mkcalendarResponse(const QByteArray &propstats)
{
    // The prefixes c, d and i are bound on the root element, so the propstats passed in can use
    // them without declarations of their own.
    return "<?xml version=\"1.0\"?><c:mkcalendar-response xmlns:c=\"urn:ietf:params:xml:ns:caldav\""
           " xmlns:d=\"DAV:\" xmlns:i=\"http://apple.com/ns/ical/\">"
        + propstats + "</c:mkcalendar-response>";
}

// The status is the part after the protocol version, code and reason together, for example "404
// Not Found". Error texts are later searched for that same wording.
QByteArray propstat(const QByteArray &props, const QByteArray &status)
{
    return "<d:propstat><d:prop>" + props + "</d:prop><d:status>HTTP/1.1 " + status
        + "</d:status></d:propstat>";
}

// Methods are listed in the order the server recorded them, so one comparison checks both which
// requests were sent and their sequence.
QStringList methodsOf(const ScriptedServer &server)
{
    QStringList methods;
    for (const RecordedRequest &request : server.requests()) {
        methods << QString::fromLatin1(request.method);
    }
    return methods;
}

// The start leaves VFREEBUSY open so that FREEBUSY lines can be put between it and vcalendarEnd.
// Used without the end it makes a reply that breaks off, which is what the "cut off" row needs.
// Its bounds are the 08:00 to 18:00 UTC that the tests ask for.
const QByteArray vcalendarStart
    = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VFREEBUSY\r\n"
      "DTSTART:20260105T080000Z\r\nDTEND:20260105T180000Z\r\n";
const QByteArray vcalendarEnd = "END:VFREEBUSY\r\nEND:VCALENDAR\r\n";
} // namespace

// QTest runs a slot once for each row of the slot with the same name plus _data. Every run builds
// its own scripted server and job, so no queued answer or recorded request carries over from one
// row to the next.
class TestCreateFreeBusyJobs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // An empty root stands for "no body expected": createBodies() then checks that the body is
    // empty and returns before it looks at the properties column.
    void createBodies_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<bool>("withProperties");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QStringList>("properties");

        // The name holds an ampersand and angle brackets, so it comes back unchanged from the
        // parser only if the job escaped it. The colour ends in its alpha value: red 3A, green 7B,
        // blue D5, alpha 80.
        QTest::newRow("calendar") << int(Quenor::CalDav) << true << QByteArray("MKCALENDAR")
                                  << calNs + u"|mkcalendar"_s
                                  << QStringList { u"DAV:|displayname=Work & <fun>"_s,
                                         calNs + u"|calendar-description=The job"_s,
                                         calNs
                                             + u"|supported-calendar-component-set[comp=VEVENT,comp=VTODO]"_s,
                                         appleNs + u"|calendar-color=#3A7BD580"_s };
        // MKCALENDAR already says what kind of collection is wanted, so with nothing to set the
        // request can go without a body.
        QTest::newRow("calendar without properties: no body")
            << int(Quenor::CalDav) << false << QByteArray("MKCALENDAR") << QString() << QStringList();
        // RFC 5689: the resource type makes it an address book; components mean nothing there.
        QTest::newRow("address book")
            << int(Quenor::CardDav) << true << QByteArray("MKCOL") << u"DAV:|mkcol"_s
            << QStringList { u"DAV:|resourcetype[collection,addressbook]"_s,
                   u"DAV:|displayname=Work & <fun>"_s, cardNs + u"|addressbook-description=The job"_s,
                   appleNs + u"|calendar-color=#3A7BD580"_s };
        // MKCOL by itself would make a plain collection, so the body with the resource type must
        // be sent even when the caller has set no property.
        QTest::newRow("address book without properties")
            << int(Quenor::CardDav) << false << QByteArray("MKCOL") << u"DAV:|mkcol"_s
            << QStringList { u"DAV:|resourcetype[collection,addressbook]"_s };
    }

    void createBodies()
    {
        QFETCH(int, protocol);
        QFETCH(bool, withProperties);
        QFETCH(QByteArray, method);
        QFETCH(QString, root);
        QFETCH(QStringList, properties);

        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(201);
        std::unique_ptr<DavCollectionCreateJob> job(new DavCollectionCreateJob(
            DavUrl(server.url(u"/dav/new/"_s, u"alice"_s, u"secret"_s), Quenor::Protocol(protocol))));
        // The same four setters run for both protocols. What differs between calendar and address
        // book in the expected lists is therefore the job's own choice and not a difference in
        // input.
        if (withProperties) {
            job->setDisplayName(u"Work & <fun>"_s);
            job->setDescription(u"The job"_s);
            QColor color(0x3a, 0x7b, 0xd5, 0x80);
            job->setColor(color);
            job->setSupportedComponents({ u"VEVENT"_s, u"VTODO"_s });
        }
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), 0);
        QCOMPARE(spy.count(), 1);
        // An extended MKCOL does not count as plain. The flag is for the fallback without a body,
        // so it stays false in the address book rows too.
        QVERIFY(!job->usedPlainMkcol());

        QCOMPARE(server.requestCount(), 1);
        const RecordedRequest request = server.requests().at(0);
        QCOMPARE(request.method, method);
        QCOMPARE(request.path(), "/dav/new/");
        QVERIFY(!request.hasHeader("Depth"));
        // The rows without a body end here, because there is no XML to parse and no Content-Type
        // to check.
        if (root.isEmpty()) {
            QVERIFY(request.body.isEmpty());
            return;
        }
        QVERIFY(request.header("Content-Type").startsWith("text/xml"));
        const QDomElement element = parseBody(request.body).documentElement();
        QCOMPARE(element.namespaceURI() + u'|' + element.localName(), root);
        // The root may hold nothing but one set element. setProperties() looks only below set and
        // would not notice a sibling next to it.
        QCOMPARE(childNames(element), QStringList { u"DAV:|set"_s });
        QCOMPARE(setProperties(element), properties);
    }

    // Each row: the answers in order, the requests expected, the outcome.
    void createAnswers_data()
    {
        // A row has as many answers as expected methods, one for each request in turn. The column
        // plain is what usedPlainMkcol() must return, which can be true for a failed job as well.
        // An empty textPart means that the error text is not searched for a particular phrase.
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QList<CannedResponse>>("answers");
        QTest::addColumn<QStringList>("methods");
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("plain");
        QTest::addColumn<QString>("textPart");

        const int cal = Quenor::CalDav;
        const int card = Quenor::CardDav;
        const int exists = Quenor::ErrCollectionExists;
        const int failed = Quenor::ErrCollectionCreate;
        const int partial = Quenor::ErrCollectionCreateProperties;
        // This 207 names only displayname, although the PROPPATCH requests it answers also set the
        // colour and, after a plain MKCOL, the resource type. The rows using it still expect
        // success, so a property the answer leaves out must not be counted as refused.
        const CannedResponse patched
            = CannedResponse::multistatus(multistatus(response("/dav/new/", "<d:displayname/>")));
        const QByteArray mustBeNull = errorBody("<d:resource-must-be-null/>");

        QTest::newRow("created") << cal << QList<CannedResponse> { answer(201) }
                                 << QStringList { u"MKCALENDAR"_s } << 0 << false << QString();
        // The URL is taken: after the look nothing more goes out.
        QTest::newRow("405, something is there")
            << cal
            << QList<CannedResponse> { answer(405),
                   CannedResponse::multistatus(multistatus(response("/dav/new/", "<d:resourcetype/>"))) }
            << QStringList { u"MKCALENDAR"_s, u"PROPFIND"_s } << exists << false << u"exists"_s;
        // The precondition in the body already says that the URL is taken, so the PROPFIND that
        // follows a 405 is not needed here.
        QTest::newRow("409 resource-must-be-null")
            << cal << QList<CannedResponse> { answer(409, mustBeNull) } << QStringList { u"MKCALENDAR"_s }
            << exists << false << u"exists"_s;
        QTest::newRow("403 resource-must-be-null, address book")
            << card << QList<CannedResponse> { answer(403, mustBeNull) } << QStringList { u"MKCOL"_s }
            << exists << false << u"exists"_s;
        // For a creation request the 207 itself proves nothing. The outcome lies in the response
        // element inside, here a 403 whose error element names the reason.
        QTest::newRow("207 naming resource-must-be-null")
            << cal
            << QList<CannedResponse> { CannedResponse::multistatus(multistatus(
                   "<d:response><d:href>/dav/new/</d:href><d:status>HTTP/1.1 403 Forbidden</d:status>"
                   "<d:error><d:resource-must-be-null/></d:error></d:response>")) }
            << QStringList { u"MKCALENDAR"_s } << exists << false << u"exists"_s;
        // The inner 507 gives no precondition, so this is an ordinary failure and not "exists".
        // Its status must reach the error text, since it is the only explanation the server gave.
        QTest::newRow("207 refusing without a reason")
            << cal
            << QList<CannedResponse> { CannedResponse::multistatus(
                   multistatus("<d:response><d:href>/dav/new/</d:href><d:status>HTTP/1.1 507 Insufficient "
                               "Storage</d:status></d:response>")) }
            << QStringList { u"MKCALENDAR"_s } << failed << false << u"507 Insufficient Storage"_s;
        // The 405 leaves open whether the URL is taken or the method is unknown. The PROPFIND
        // settles it: with a 404 nothing is there, so the job falls back to a plain MKCOL and sets
        // the properties afterwards.
        QTest::newRow("405, nothing there: plain MKCOL and PROPPATCH")
            << cal << QList<CannedResponse> { answer(405), answer(404), answer(201), patched }
            << QStringList { u"MKCALENDAR"_s, u"PROPFIND"_s, u"MKCOL"_s, u"PROPPATCH"_s } << 0 << true
            << QString();
        // A 501 means that the method is not implemented, which says nothing about the URL being
        // taken. The job goes straight to the plain MKCOL without a PROPFIND.
        QTest::newRow("501: plain MKCOL and PROPPATCH")
            << cal << QList<CannedResponse> { answer(501), answer(201), patched }
            << QStringList { u"MKCALENDAR"_s, u"MKCOL"_s, u"PROPPATCH"_s } << 0 << true << QString();
        // Both creation requests show up as MKCOL. The first is the extended one with a body the
        // server will not take, the second is the plain one.
        QTest::newRow("415 to extended MKCOL")
            << card << QList<CannedResponse> { answer(415), answer(201), patched }
            << QStringList { u"MKCOL"_s, u"MKCOL"_s, u"PROPPATCH"_s } << 0 << true << QString();
        // A 400 without a named condition is treated like a body the server cannot handle, so the
        // fallback runs. The last row of this table is the counterpart, where a 400 that names a
        // precondition ends the job.
        QTest::newRow("bare 400 to extended MKCOL")
            << card << QList<CannedResponse> { answer(400), answer(201), patched }
            << QStringList { u"MKCOL"_s, u"MKCOL"_s, u"PROPPATCH"_s } << 0 << true << QString();
        // A plain MKCOL answered 405 after a first refusal that was not a 405: taken.
        QTest::newRow("501, then the plain MKCOL finds it taken")
            << cal << QList<CannedResponse> { answer(501), answer(405) }
            << QStringList { u"MKCALENDAR"_s, u"MKCOL"_s } << exists << true << u"exists"_s;
        // Here the PROPFIND has already shown that the URL is free, so a second 405 cannot mean
        // "exists" and the job reports a plain failure. The plain flag is true because the
        // fallback was tried, even though it did not work.
        QTest::newRow("405, nothing there, plain MKCOL 405 too")
            << cal << QList<CannedResponse> { answer(405), answer(404), answer(405) }
            << QStringList { u"MKCALENDAR"_s, u"PROPFIND"_s, u"MKCOL"_s } << failed << true << u"(405)"_s;
        // A refused PROPFIND leaves the question open, so the job neither claims that something
        // exists nor tries the fallback. The text must show the 405 that answered the creation
        // request.
        QTest::newRow("405, the look is refused")
            << cal << QList<CannedResponse> { answer(405), answer(403) }
            << QStringList { u"MKCALENDAR"_s, u"PROPFIND"_s } << failed << false << u"(405)"_s;
        // The collection is there after the 201, so a refusal now is a partial success with its
        // own error code. The 424 on displayname is only a consequence of the other refusal, so
        // the text must name resourcetype and its 403, the actual cause.
        QTest::newRow("PROPPATCH after plain MKCOL refuses a property")
            << cal
            << QList<CannedResponse> { answer(501), answer(201),
                   CannedResponse::multistatus(multistatus("<d:response><d:href>/dav/new/</d:href>"
                       + propstat("<d:resourcetype/>", "403 Forbidden")
                       + propstat("<d:displayname/>", "424 Failed Dependency") + "</d:response>")) }
            << QStringList { u"MKCALENDAR"_s, u"MKCOL"_s, u"PROPPATCH"_s } << partial << true
            << u"resourcetype (403 Forbidden)"_s;
        // Even a complete failure of the PROPPATCH does not undo the MKCOL. The text has to say
        // that the collection exists, or a user would try again and find the URL taken.
        QTest::newRow("PROPPATCH after plain MKCOL fails")
            << cal << QList<CannedResponse> { answer(501), answer(201), answer(500, "boom", "text/plain") }
            << QStringList { u"MKCALENDAR"_s, u"MKCOL"_s, u"PROPPATCH"_s } << partial << true
            << u"The collection was created on the server"_s;
        // Created, with a property refused in the 201 (Xandikos): set once more, alone.
        QTest::newRow("201 refusing the colour, PROPPATCH sets it")
            << cal
            << QList<CannedResponse> { answer(201,
                                           mkcalendarResponse(propstat("<d:displayname/>", "200 OK")
                                               + propstat("<i:calendar-color/>", "404 Not Found"))),
                   patched }
            << QStringList { u"MKCALENDAR"_s, u"PROPPATCH"_s } << 0 << false << QString();
        // The second answer decides what is reported: the text must contain the 409 from the
        // PROPPATCH, where the creation answer had given a 404.
        QTest::newRow("201 refusing the colour, PROPPATCH refuses it too")
            << cal
            << QList<CannedResponse> { answer(201,
                                           mkcalendarResponse(
                                               propstat("<i:calendar-color/>", "404 Not Found"))),
                   CannedResponse::multistatus(multistatus("<d:response><d:href>/dav/new/</d:href>"
                       + propstat("<ical:calendar-color/>", "409 Conflict") + "</d:response>")) }
            << QStringList { u"MKCALENDAR"_s, u"PROPPATCH"_s } << partial << false
            << u"calendar-color (409 Conflict)"_s;
        // The multistatus breaks off inside its first response element, so nothing shows whether
        // the colour was set. The job must not take the 207 as success, and since the collection
        // exists the result is again partial.
        QTest::newRow("201 refusing the colour, PROPPATCH answer unreadable")
            << cal
            << QList<CannedResponse> { answer(201,
                                           mkcalendarResponse(
                                               propstat("<i:calendar-color/>", "404 Not Found"))),
                   CannedResponse::multistatus("<d:multistatus xmlns:d=\"DAV:\"><d:response>") }
            << QStringList { u"MKCALENDAR"_s, u"PROPPATCH"_s } << partial << false << u"could not be read"_s;
        // The body has the same form as in the 201 rows, but under a 403 nothing was created. So
        // no PROPPATCH may follow, and the error is a failed creation and not a partial one.
        QTest::newRow("403 refusing a property: not created")
            << cal
            << QList<CannedResponse> { answer(403,
                   mkcalendarResponse(propstat("<i:calendar-color/>", "403 Forbidden")
                       + propstat("<d:displayname/>", "424 Failed Dependency"))) }
            << QStringList { u"MKCALENDAR"_s } << failed << false << u"calendar-color (403 Forbidden)"_s;
        // A 409 counts as "exists" only when it carries resource-must-be-null. Without a body it
        // is a failure that another method would not cure, so no fallback is tried.
        QTest::newRow("409, no parent")
            << cal << QList<CannedResponse> { answer(409) } << QStringList { u"MKCALENDAR"_s } << failed
            << false << u"has not been created"_s;
        // The named precondition shows that the server understood the request and rejected its
        // content, so sending a plain MKCOL would not be the right response.
        QTest::newRow("400 naming a precondition: no fallback")
            << cal
            << QList<CannedResponse> { answer(
                   400, errorBody("<c:valid-calendar-data xmlns:c=\"urn:ietf:params:xml:ns:caldav\"/>")) }
            << QStringList { u"MKCALENDAR"_s } << failed << false << u"(400)"_s;
    }

    void createAnswers()
    {
        QFETCH(int, protocol);
        QFETCH(QList<CannedResponse>, answers);
        QFETCH(QStringList, methods);
        QFETCH(int, error);
        QFETCH(bool, plain);
        QFETCH(QString, textPart);

        ScriptedServer server;
        QVERIFY(server.listen());
        // std::as_const keeps the range loop from detaching the shared list. The answers must be
        // queued in row order, because the server hands them out one per request.
        for (const CannedResponse &canned : std::as_const(answers)) {
            server.enqueue(canned);
        }
        std::unique_ptr<DavCollectionCreateJob> job(new DavCollectionCreateJob(
            DavUrl(server.url(u"/dav/new/"_s, u"alice"_s, u"secret"_s), Quenor::Protocol(protocol))));
        // Only a name and a colour are set, so these are the only caller properties that the
        // PROPPATCH checks at the end have to expect.
        job->setDisplayName(u"Work"_s);
        // This colour is opaque and is expected back with six digits, #3A7BD5. The
        // half-transparent colour in createBodies() needs eight.
        job->setColor(QColor(u"#3A7BD5"_s));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        // However many requests the fallback takes, the job may report its result only once.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(methodsOf(server), methods);
        QCOMPARE(job->error(), error);
        QCOMPARE(job->usedPlainMkcol(), plain);
        if (!textPart.isEmpty()) {
            QVERIFY2(job->errorText().contains(textPart), qPrintable(job->errorText()));
        }
        // The password went into the job with the URL, so an error text that quoted the full URL
        // would reveal it to whoever reads the message.
        QVERIFY(!job->errorText().contains(u"secret"_s));

        // The list is kept in a variable because the loop compares the address of an element with
        // that of the first one. That works only while both come from this same copy.
        const QList<RecordedRequest> requests = server.requests();
        for (const RecordedRequest &request : requests) {
            QCOMPARE(request.path(), "/dav/new/");
            if (request.method == "PROPFIND") {
                QCOMPARE(request.header("Depth"), "0");
            }
            // In the address book rows with a fallback the first MKCOL is the extended one and
            // does have a body, so it is skipped by position. In the calendar rows the first
            // request is MKCALENDAR, so the MKCOL there is always checked.
            if (request.method == "MKCOL" && plain && &request != &requests.first()) {
                // A plain MKCOL: no body, so no type (RFC 4918, 9.3).
                QVERIFY(request.body.isEmpty());
                QVERIFY(!request.hasHeader("Content-Type"));
            }
            // The checks below read a propertyupdate body, which only a PROPPATCH has.
            if (request.method != "PROPPATCH") {
                continue;
            }
            const QDomElement update = parseBody(request.body).documentElement();
            QCOMPARE(update.localName(), u"propertyupdate"_s);
            const QStringList set = setProperties(update);
            // A plain MKCOL carries no properties, so everything has to be set afterwards, the
            // resource type included. Without it the server would hold an ordinary collection.
            if (plain) {
                // The resource type turns the plain collection into a calendar or address book.
                const QString type = protocol == Quenor::CalDav ? u"calendar"_s : u"addressbook"_s;
                QCOMPARE(set,
                    (QStringList { u"DAV:|resourcetype[collection,%1]"_s.arg(type),
                        u"DAV:|displayname=Work"_s, appleNs + u"|calendar-color=#3A7BD5"_s }));
            } else {
                // When the creation itself succeeded, only the refused colour is sent again. The
                // name must not be repeated, whether the 201 confirmed it or did not mention it.
                QCOMPARE(set, QStringList { appleNs + u"|calendar-color=#3A7BD5"_s });
            }
        }
    }

    // The server is started only to prove that it is not contacted. The job must refuse GroupDAV
    // by itself, so no answer is queued and the request count stays at zero.
    void groupDavCannotCreate()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        std::unique_ptr<DavCollectionCreateJob> job(
            new DavCollectionCreateJob(DavUrl(server.url(u"/dav/new/"_s), Quenor::GroupDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), int(Quenor::ErrCollectionCreateNotSupported));
        QCOMPARE(server.requestCount(), 0);
    }

    void freeBusyRequest()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(200, vcalendarStart + vcalendarEnd, { { "Content-Type", "text/calendar" } });
        // Bounds in another zone go out in UTC.
        const QTimeZone berlin("Europe/Berlin");
        std::unique_ptr<DavFreeBusyJob> job(
            new DavFreeBusyJob(DavUrl(server.url(u"/dav/cal/"_s), Quenor::CalDav),
                QDateTime(QDate(2026, 1, 5), QTime(9, 0), berlin),
                QDateTime(QDate(2026, 1, 5), QTime(19, 0), berlin)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), 0);
        // A VFREEBUSY without FREEBUSY lines is a complete answer meaning that nothing is busy, so
        // an empty list comes with error 0.
        QVERIFY(job->busyPeriods().isEmpty());

        QCOMPARE(server.requestCount(), 1);
        const RecordedRequest request = server.requests().at(0);
        QCOMPARE(request.method, "REPORT");
        // Depth 1 makes the report take in the events stored as members of the calendar
        // collection.
        QCOMPARE(request.header("Depth"), "1");
        const QDomElement query = parseBody(request.body).documentElement();
        QCOMPARE(query.namespaceURI() + u'|' + query.localName(), calNs + u"|free-busy-query"_s);
        QCOMPARE(childNames(query), QStringList { calNs + u"|time-range"_s });
        const QDomElement range = query.firstChildElement();
        // Berlin is one hour ahead of UTC in January, so 09:00 to 19:00 there must be sent as
        // 08:00Z to 18:00Z. Local times with only a Z appended would fail here.
        QCOMPARE(range.attribute(u"start"_s), u"20260105T080000Z"_s);
        QCOMPARE(range.attribute(u"end"_s), u"20260105T180000Z"_s);
    }

    // Periods as "HHmm-HHmm TYPE" on 2026-01-05 (UTC); the asked range is 08:00 to 18:00.
    void freeBusyAnswers_data()
    {
        // The expected periods are in order of their start, whatever the order in the body. Rows
        // that expect an error also expect no periods.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("periods");
        QTest::addColumn<int>("error");

        const int notOffered = Quenor::ErrFreeBusyNotSupported;
        const int unreadable = Quenor::ErrFreeBusyUnreadable;
        const auto fb = [](const QByteArray &lines) -> QByteArray {
            return vcalendarStart + lines + vcalendarEnd;
        };

        // 09:00-10:00 and 09:30 plus two hours join to 09:00-11:30, which already covers the last
        // line, 11:00-11:30. The two tentative periods only touch at 10:30 but still join, though
        // their type is spelled in different case. Different types stay apart even where they
        // overlap, so 10:00-11:00 remains beside the busy period around it.
        QTest::newRow("overlapping, several types, periods in one line, durations")
            << 200 << QByteArray("text/calendar")
            << fb("FREEBUSY:20260105T090000Z/20260105T100000Z,20260105T093000Z/PT2H\r\n"
                  "FREEBUSY;FBTYPE=BUSY-TENTATIVE:20260105T100000Z/20260105T103000Z\r\n"
                  "FREEBUSY;FBTYPE=busy-tentative:20260105T103000Z/20260105T110000Z\r\n"
                  "FREEBUSY;FBTYPE=BUSY-UNAVAILABLE:20260105T150000Z/20260105T160000Z\r\n"
                  "FREEBUSY:20260105T110000Z/20260105T113000Z\r\n")
            << QStringList { u"0900-1130 BUSY"_s, u"1000-1100 BUSY-TENTATIVE"_s,
                   u"1500-1600 BUSY-UNAVAILABLE"_s }
            << 0;
        // Xandikos labels it application/octet-stream, others text/xml; folded lines, LF only.
        QTest::newRow("any content type, folded lines, bare LF")
            << 200 << QByteArray("text/xml")
            << QByteArray(
                   "BEGIN:VCALENDAR\nBEGIN:VFREEBUSY\nFREEBUSY;FBTYPE=BUSY:20260105T090000Z/2026\n"
                   " 0105T100000Z,\n 20260105T120000Z/20260105T130000Z\nEND:VFREEBUSY\nEND:VCALENDAR\n")
            << QStringList { u"0900-1000 BUSY"_s, u"1200-1300 BUSY"_s } << 0;
        // 06:00-08:30 loses the part before 08:00, and one day from 17:00 ends at 18:00 with the
        // range. 14:00 to 15:00 in Berlin is 13:00 to 14:00 UTC, so the last line of the body
        // comes second in the result.
        QTest::newRow("cut to the range, FREE left out, unknown types are BUSY, TZID honoured")
            << 200 << QByteArray("text/calendar")
            << fb("FREEBUSY:20260105T060000Z/20260105T083000Z\r\n"
                  "FREEBUSY;FBTYPE=FREE:20260105T120000Z/20260105T130000Z\r\n"
                  "FREEBUSY;FBTYPE=X-OUT-OF-OFFICE:20260105T170000Z/P1D\r\n"
                  "FREEBUSY;TZID=Europe/Berlin:20260105T140000/20260105T150000\r\n")
            << QStringList { u"0800-0830 BUSY"_s, u"1300-1400 BUSY"_s, u"1700-1800 BUSY"_s } << 0;
        // The byte order mark is a literal of its own because a hex escape takes in every hex
        // digit after it. Joined to "begin", the last escape would swallow the letters b and e.
        QTest::newRow("byte order mark, lower-case names")
            << 200 << QByteArray("text/calendar")
            << QByteArray("\xef\xbb\xbf"
                          "begin:vcalendar\r\nbegin:vfreebusy\r\n"
                          "freebusy;fbtype=busy-unavailable:20260105T090000Z/PT30M\r\nend:vfreebusy\r\n"
                          "end:vcalendar\r\n")
            << QStringList { u"0900-0930 BUSY-UNAVAILABLE"_s } << 0;
        QTest::newRow("free all the time")
            << 200 << QByteArray("text/calendar") << fb(QByteArray()) << QStringList() << 0;
        // Radicale answers the report with a listing of the calendar.
        QTest::newRow("a listing instead")
            << 207 << QByteArray("text/xml")
            << multistatus("<d:response><d:href>/dav/cal/a.ics</d:href></d:response>") << QStringList()
            << notOffered;
        // An empty body must not be read as "free all the time". Only a real VFREEBUSY may say
        // that, as in the row named so above.
        QTest::newRow("200, empty") << 200 << QByteArray("text/calendar") << QByteArray() << QStringList()
                                    << notOffered;
        // This is a well-formed calendar, but without a VFREEBUSY it does not answer the question.
        // Reporting no busy periods would hide that the server ignored the report.
        QTest::newRow("events, no VFREEBUSY")
            << 200 << QByteArray("text/calendar")
            << QByteArray("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:20260105T090000Z\r\nEND:VEVENT\r\nEND:"
                          "VCALENDAR\r\n")
            << QStringList() << notOffered;
        QTest::newRow("an HTML page")
            << 200 << QByteArray("text/html") << QByteArray("<html><body>Login</body></html>")
            << QStringList() << notOffered;
        // The one period is complete, but the END lines are missing, so later periods may be lost.
        // The job must drop what it has read and not return half an answer as if it were whole.
        QTest::newRow("cut off") << 200 << QByteArray("text/calendar")
                                 << QByteArray(
                                        vcalendarStart + "FREEBUSY:20260105T090000Z/20260105T100000Z\r\n")
                                 << QStringList() << unreadable;
        // One bad entry spoils the whole reply: the valid period before it on the same line is not
        // returned either.
        QTest::newRow("a period that is none")
            << 200 << QByteArray("text/calendar")
            << fb("FREEBUSY:20260105T090000Z/20260105T100000Z,tomorrow\r\n") << QStringList() << unreadable;
        QTest::newRow("end before start")
            << 200 << QByteArray("text/calendar") << fb("FREEBUSY:20260105T100000Z/20260105T090000Z\r\n")
            << QStringList() << unreadable;
        // An hour back from 10:00 would end at 09:00, so this is the previous row's reversed
        // period written as a duration.
        QTest::newRow("a negative duration")
            << 200 << QByteArray("text/calendar") << fb("FREEBUSY:20260105T100000Z/-PT1H\r\n")
            << QStringList() << unreadable;
        QTest::newRow("501") << 501 << QByteArray("text/plain") << QByteArray("no") << QStringList()
                             << notOffered;
        // A 403 that names supported-report says that the server lacks this report. The plain 403
        // in a later row is a refusal of this request and gets the general error.
        QTest::newRow("403 supported-report")
            << 403 << QByteArray("text/xml") << errorBody("<d:supported-report/>") << QStringList()
            << notOffered;
        QTest::newRow("403 plain") << 403 << QByteArray("text/plain") << QByteArray("no") << QStringList()
                                   << int(Quenor::ErrFreeBusy);
        // A missing calendar says nothing about what the server can do, so it must not be reported
        // as free-busy not being offered.
        QTest::newRow("404") << 404 << QByteArray("text/plain") << QByteArray() << QStringList()
                             << int(Quenor::ErrFreeBusy);
    }

    void freeBusyAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, periods);
        QFETCH(int, error);

        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(answer(status, body, type));
        std::unique_ptr<DavFreeBusyJob> job(
            new DavFreeBusyJob(DavUrl(server.url(u"/dav/cal/"_s), Quenor::CalDav),
                QDateTime(QDate(2026, 1, 5), QTime(8, 0), QTimeZone::utc()),
                QDateTime(QDate(2026, 1, 5), QTime(18, 0), QTimeZone::utc())));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), error);
        // A failure of any kind must come with a text, since the table has no column for one.
        QVERIFY(error == 0 || !job->errorText().isEmpty());
        if (error == notOfferedError()) {
            QVERIFY(job->errorText().contains(u"does not offer free-busy"_s));
        }
        QStringList got;
        const QMetaEnum types = QMetaEnum::fromType<DavFreeBusyJob::BusyType>();
        for (const DavFreeBusyJob::Period &period : job->busyPeriods()) {
            // The times are formatted as they stand, without conversion, so they must already be
            // in UTC. A period left in Berlin time would show 1400-1500 where 1300-1400 is
            // expected.
            QCOMPARE(period.start.timeSpec(), Qt::UTC);
            QString name = QString::fromLatin1(types.valueToKey(period.type));
            name = name == "BusyTentative"_L1  ? u"BUSY-TENTATIVE"_s
                : name == "BusyUnavailable"_L1 ? u"BUSY-UNAVAILABLE"_s
                                               : u"BUSY"_s;
            got << period.start.toString(u"HHmm"_s) + u'-' + period.end.toString(u"HHmm"_s) + u' ' + name;
        }
        QCOMPARE(got, periods);
    }

    // RFC 6638, Appendix B.5: asking the outbox about another calendar user.
    void outbox_data()
    {
        // The answers follow the lookup chain: the calendar names the principal, the principal
        // names the outbox, and the outbox takes the POST. A row that ends early has fewer answers
        // and methods.
        QTest::addColumn<QList<CannedResponse>>("answers");
        QTest::addColumn<QStringList>("methods");
        QTest::addColumn<QStringList>("periods");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("textPart");

        const CannedResponse principal = CannedResponse::multistatus(multistatus(response("/dav/cal/",
            "<d:current-user-principal><d:href>/dav/principal/</d:href></d:current-user-principal>")));
        // The uuid address comes first in the set on purpose: outbox() expects the mailto address
        // as ORGANIZER, so taking simply the first entry would fail.
        const CannedResponse outbox = CannedResponse::multistatus(multistatus(response("/dav/principal/",
            "<c:schedule-outbox-URL><d:href>/dav/outbox/</d:href></c:schedule-outbox-URL>"
            "<c:calendar-user-address-set><d:href>urn:uuid:1234</d:href>"
            "<d:href>mailto:alice@example.org</d:href></c:calendar-user-address-set>")));
        // The HTTP status is 200 in every use, and the verdict on the recipient is in
        // request-status. The recipient is written with BOB in capitals while the job asks for
        // bob, so the two must be matched without regard to case.
        const auto scheduled = [](const QByteArray &status, const QByteArray &data) {
            return answer(200,
                "<?xml version=\"1.0\"?><c:schedule-response xmlns:d=\"DAV:\" "
                "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><c:response><c:recipient><d:href>mailto:BOB@"
                "example.org"
                "</d:href></c:recipient><c:request-status>"
                    + status + "</c:request-status><c:calendar-data>" + data
                    + "</c:calendar-data></c:response></c:schedule-response>");
        };
        // 10:00 plus one hour overlaps 10:30-12:00, so the two periods on one line become
        // 1000-1200. The unavailable hour before them stays separate.
        const QByteArray reply = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REPLY\r\nBEGIN:VFREEBUSY\r\n"
                                 "FREEBUSY;FBTYPE=BUSY-UNAVAILABLE:20260105T080000Z/20260105T090000Z\r\n"
                                 "FREEBUSY:20260105T100000Z/PT1H,20260105T103000Z/20260105T120000Z\r\n"
                                 "END:VFREEBUSY\r\nEND:VCALENDAR\r\n";
        const QStringList lookups { u"PROPFIND"_s, u"PROPFIND"_s };
        const QStringList all { u"PROPFIND"_s, u"PROPFIND"_s, u"POST"_s };

        QTest::newRow("principal, outbox, reply")
            << QList<CannedResponse> { principal, outbox, scheduled("2.0;Success", reply) } << all
            << QStringList { u"0800-0900 BUSY-UNAVAILABLE"_s, u"1000-1200 BUSY"_s } << 0 << QString();
        // Without an outbox URL there is nowhere to post, so the job stops after the two lookups
        // and says that free-busy is not offered.
        QTest::newRow("no outbox") << QList<CannedResponse> { principal,
            CannedResponse::multistatus(multistatus(response("/dav/principal/", "<d:displayname/>"))) }
                                   << lookups << QStringList() << int(Quenor::ErrFreeBusyNotSupported)
                                   << u"does not offer free-busy"_s;
        // Xandikos 0.2.8 names an outbox but stores a POST there as a new member (RFC 5995).
        QTest::newRow("the outbox stores the POST")
            << QList<CannedResponse> { principal, outbox, answer(201) } << all << QStringList()
            << int(Quenor::ErrFreeBusyNotSupported) << QString();
        // The server did handle the request but rejects this user, so the general error is
        // expected and not "not supported". The status is passed on in the text, as it holds the
        // only reason.
        QTest::newRow("unknown calendar user")
            << QList<CannedResponse> { principal, outbox,
                   scheduled("3.7;Invalid calendar user", QByteArray()) }
            << all << QStringList() << int(Quenor::ErrFreeBusy) << u"3.7;Invalid calendar user"_s;
        // The two END lines are 15 bytes each with their line breaks, so cutting 30 bytes removes
        // exactly these. The FREEBUSY lines are still whole, and the reply must be refused all the
        // same.
        QTest::newRow("reply cut off")
            << QList<CannedResponse> { principal, outbox,
                   scheduled("2.0;Success", reply.left(reply.size() - 30)) }
            << all << QStringList() << int(Quenor::ErrFreeBusyUnreadable) << QString();
    }

    void outbox()
    {
        QFETCH(QList<CannedResponse>, answers);
        QFETCH(QStringList, methods);
        QFETCH(QStringList, periods);
        QFETCH(int, error);
        QFETCH(QString, textPart);

        ScriptedServer server;
        QVERIFY(server.listen());
        for (const CannedResponse &canned : std::as_const(answers)) {
            server.enqueue(canned);
        }
        std::unique_ptr<DavFreeBusyJob> job(
            new DavFreeBusyJob(DavUrl(server.url(u"/dav/cal/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav),
                QDateTime(QDate(2026, 1, 5), QTime(8, 0), QTimeZone::utc()),
                QDateTime(QDate(2026, 1, 5), QTime(18, 0), QTimeZone::utc())));
        // The attendee is what makes the job go through principal and outbox. The same constructor
        // call without it leads to the REPORT on the calendar, as in freeBusyRequest().
        job->setAttendee(u"mailto:bob@example.org"_s);
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(methodsOf(server), methods);
        QCOMPARE(job->error(), error);
        if (!textPart.isEmpty()) {
            QVERIFY2(job->errorText().contains(textPart), qPrintable(job->errorText()));
        }
        QStringList got;
        for (const DavFreeBusyJob::Period &period : job->busyPeriods()) {
            // The type's numeric value is the index, so this array must follow the order of the
            // BusyType enumerators. freeBusyAnswers() goes by the key names instead and does not
            // depend on that order.
            static const char *const names[] = { "BUSY", "BUSY-TENTATIVE", "BUSY-UNAVAILABLE" };
            got << period.start.toString(u"HHmm"_s) + u'-' + period.end.toString(u"HHmm"_s) + u' '
                    + QLatin1StringView(names[period.type]);
        }
        QCOMPARE(got, periods);

        const QList<RecordedRequest> requests = server.requests();
        // Both lookups are made in every row, and the comparison of methods above has already
        // ended the test if one is absent, so the first two elements can be read here.
        QCOMPARE(requests.at(0).path(), "/dav/cal/");
        QCOMPARE(requests.at(1).path(), "/dav/principal/");
        if (requests.size() < 3) {
            return;
        }
        const RecordedRequest post = requests.at(2);
        QCOMPARE(post.path(), "/dav/outbox/");
        QVERIFY(post.header("Content-Type").startsWith("text/calendar"));
        // The POST goes to an address learned from the server and not to the one given to the job,
        // so this checks that the login is sent along there too.
        QCOMPARE(post.header("Authorization"), "Basic " + QByteArray("alice:secret").toBase64());
        // The line break is part of each searched text, so a value with anything after it does not
        // match. The two times are the asked range, and the organizer is the address found in the
        // principal's answer.
        for (const QByteArray &line : { QByteArray("METHOD:REQUEST\r\n"), QByteArray("BEGIN:VFREEBUSY\r\n"),
                 QByteArray("DTSTART:20260105T080000Z\r\n"), QByteArray("DTEND:20260105T180000Z\r\n"),
                 QByteArray("ORGANIZER:mailto:alice@example.org\r\n"),
                 QByteArray("ATTENDEE:mailto:bob@example.org\r\n") }) {
            QVERIFY2(post.body.contains(line), post.body.constData());
        }
    }

private:
    static int notOfferedError() { return Quenor::ErrFreeBusyNotSupported; }
};

// The jobs need an event loop but no windows, so a core application is enough. QColor is a plain
// value type and works without a GUI application.
QTEST_GUILESS_MAIN(TestCreateFreeBusyJobs)
#include "tst_createfreebusyjobs.moc"
