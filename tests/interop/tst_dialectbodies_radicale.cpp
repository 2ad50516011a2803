// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "davserverprocess.h"

#include "dialects/caldavprotocol_p.h"
#include "dialects/carddavprotocol_p.h"
#include "dialects/davnamespaces_p.h"
#include "dialects/xmlhelpers_p.h"
#include "framework/davprotocolregistry_p.h"
#include "framework/davrequestfactory_p.h"

#include <Orvel/orvelio.h>

#include <QDomDocument>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace Quenor;
using QuenorTest::DavServerProcess;

namespace {

// The event lasts from 10:00 to 11:00 UTC on 15 June 2024. The rows of calendarQueries_data() are
// chosen around that hour, so moving it means moving them too.
const QByteArray eventData = "BEGIN:VCALENDAR\r\n"
                             "VERSION:2.0\r\n"
                             "PRODID:-//Quenor//Interop//EN\r\n"
                             "BEGIN:VEVENT\r\n"
                             "UID:interop-event-1\r\n"
                             "DTSTAMP:20240101T000000Z\r\n"
                             "DTSTART:20240615T100000Z\r\n"
                             "DTEND:20240615T110000Z\r\n"
                             "SUMMARY:Interop event\r\n"
                             "END:VEVENT\r\n"
                             "END:VCALENDAR\r\n";

// A second event whose name needs percent-encoding in a URL.
QByteArray spacedEventData()
{
    // The copy is changed, not the shared constant. The UID has to differ because both events are
    // stored in one calendar, where CalDAV wants each UID once.
    QByteArray data = eventData;
    return data.replace("interop-event-1", "interop-event-2");
}

const QByteArray contactData = "BEGIN:VCARD\r\n"
                               "VERSION:3.0\r\n"
                               "UID:interop-contact-1\r\n"
                               "FN:Ada Lovelace\r\n"
                               "N:Lovelace;Ada;;;\r\n"
                               "END:VCARD\r\n";

// What send() brings back from a finished job. The error starts at -1, so a job that never
// reported cannot be taken for a success, which is 0.
struct Answer
{
    int error = -1;
    int responseCode = 0;
    QByteArray data;
};

// One DAV:response of a multistatus: its href and its last successful propstat.
struct Response
{
    QString href;
    // Stays null when the response has no propstat with status 200. The tests pass it to
    // readContentTypes(), while prop goes to isCollection().
    QDomElement propstat;
    QDomElement prop;
};

// Turns a multistatus document into a flat list in the server's order. A response without a
// successful propstat is still listed, so a test can find its href and then see that prop is null.
QList<Response> readMultistatus(const QDomDocument &document)
{
    QList<Response> responses;
    for (QDomElement response = firstChildNS(document.documentElement(), DavNs::uri, DavNs::response);
         !response.isNull(); response = nextSiblingNS(response, DavNs::uri, DavNs::response)) {
        Response entry;
        entry.href = firstChildNS(response, DavNs::uri, DavNs::href).text();
        for (QDomElement propstat = firstChildNS(response, DavNs::uri, DavNs::propstat); !propstat.isNull();
             propstat = nextSiblingNS(propstat, DavNs::uri, DavNs::propstat)) {
            // The status is a whole line such as "HTTP/1.1 200 OK", hence the search inside the
            // text. Properties the server does not have come in a propstat of their own, usually
            // with 404, and are passed over here.
            if (firstChildNS(propstat, DavNs::uri, DavNs::status).text().contains("200"_L1)) {
                entry.propstat = propstat;
            }
        }
        entry.prop = firstChildNS(entry.propstat, DavNs::uri, DavNs::prop);
        responses << entry;
    }
    return responses;
}

// Returns a pointer into the given list, so the list must outlive it and stay unchanged. Null
// means that the server did not mention the path.
const Response *findResponse(const QList<Response> &responses, const QString &path)
{
    // QUrl::path() decodes percent-encoding, so an href ending in "my%20event.ics" matches a path
    // ending in "my event.ics". The direct comparison alone would miss it.
    for (const Response &response : responses) {
        // Servers may answer with a path or a whole URL.
        if (response.href == path || QUrl(response.href).path() == path) {
            return &response;
        }
    }
    return nullptr;
}

} // namespace

// Checks the request bodies the dialects build, and the way they read answers, against a running
// Radicale. initTestCase() starts one server and stores two events and a contact; the tests then
// only send PROPFIND and REPORT, so they leave the data alone and do not depend on their order.
// Each one takes a builder from a protocol, passes it through sendBuilt(), which calls send(), and
// looks up the expected paths with readMultistatus() and findResponse().
class DialectBodiesRadicaleTest : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests of the class: created in initTestCase() and released in
    // cleanupTestCase(). The URLs and the password used below come from it.
    std::unique_ptr<DavServerProcess> mServer;

    enum Method { PropFind, Report };

    // Sends `body` through the request factory and waits for the answer.
    Answer send(Method method, const QUrl &url, const QString &body, const QString &depth)
    {
        // The method only selects the factory function. URL, body and depth go to both in the same
        // way.
        OrvelIO::DavJob *request = method == PropFind ? createPropFindRequest(url, body, depth)
                                                      : createReportRequest(url, body, depth);
        Answer answer;
        bool done = false;
        // The handler writes to local variables of send() by reference, so it must not run after
        // send() has returned. That is why a job that is still running after the wait is killed
        // below.
        connect(request, &OrvelJob::result, this, [&](OrvelJob *job) {
            auto *davJob = static_cast<OrvelIO::DavJob *>(job);
            answer.error = davJob->error();
            answer.responseCode = davJob->queryMetaData(u"responsecode"_s).toInt();
            answer.data = davJob->responseData();
            done = true;
        });
        // Runs the event loop until the handler sets the flag, for 30 seconds at most. If the
        // handler never ran, the answer still holds error -1 and sendBuilt() rejects it.
        if (!QTest::qWaitFor(
                [&done] {
                    return done;
                },
                30000)) {
            request->kill();
        }
        return answer;
    }

    // The multistatus of a 207 answer to `builder`'s body.
    bool sendBuilt(Method method, const QUrl &url, const BuilderPtr &builder, const QString &depth,
        QDomDocument *multistatus)
    {
        // The document is turned into text here, so the checks below see exactly the string that
        // is handed to send().
        const QString body = builder->buildDocument().toString(1);
        if (body.isEmpty()) {
            qWarning("empty body");
            return false;
        }
        // The text sent is the builder's serialised document, credentials excluded.
        if (body.contains(mServer->password())) {
            qWarning("body carries the password");
            return false;
        }
        const Answer answer = send(method, url, body, depth);
        // Both values are needed: a job can finish without an error and still bring a status other
        // than 207, which would hold no multistatus to read.
        if (answer.error != 0 || answer.responseCode != 207) {
            qWarning("request failed: error %d, status %d", answer.error, answer.responseCode);
            return false;
        }
        // The second argument turns on namespace processing. Without it namespaceURI() would be
        // empty, and lookups by namespace in readMultistatus() would find nothing.
        const auto parsed = multistatus->setContent(answer.data, true);
        if (!parsed || multistatus->documentElement().tagName() != "multistatus"_L1
            || multistatus->documentElement().namespaceURI() != DavNs::uri) {
            qWarning("answer is no multistatus");
            return false;
        }
        return true;
    }

    // Keeps scheme, host, port and credentials of the collection and extends only the path. The
    // collection's path must end in a slash, because the name is appended as it is. The name is
    // given unencoded: setPath() would take a percent sign literally.
    static QUrl itemUrl(const QUrl &collection, const QString &name)
    {
        QUrl url = collection;
        url.setPath(collection.path() + name);
        return url;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A skip or failure in initTestCase() keeps Qt Test from running the other tests, so they
        // can use mServer without checking it.
        if (!DavServerProcess::isInstalled(DavServerProcess::Radicale) && qgetenv("CI") != "true") {
            QSKIP("radicale is not installed");
        }
        mServer = std::make_unique<DavServerProcess>(DavServerProcess::Radicale);
        QString whyNot;
        QVERIFY2(mServer->start(&whyNot), qPrintable(whyNot));

        // The items are stored with plain HTTP requests and not with the library, so a fault in
        // its own upload code cannot disturb this setup. Status 201 says the item was newly
        // created, where replacing one would normally give 204.
        const auto put = QuenorTest::rawRequest("PUT", itemUrl(mServer->calendarUrl(), u"event1.ics"_s),
            eventData, { { "Content-Type", "text/calendar; charset=utf-8" } });
        QCOMPARE(put.status, 201);
        QUrl spaced = mServer->calendarUrl();
        // The path holds a real space, which QUrl encodes as %20 for the request.
        spaced.setPath(spaced.path() + u"my event.ics"_s);
        const auto putSpaced = QuenorTest::rawRequest(
            "PUT", spaced, spacedEventData(), { { "Content-Type", "text/calendar; charset=utf-8" } });
        QCOMPARE(putSpaced.status, 201);
        const auto putContact
            = QuenorTest::rawRequest("PUT", itemUrl(mServer->addressBookUrl(), u"contact1.vcf"_s),
                contactData, { { "Content-Type", "text/vcard; charset=utf-8" } });
        QCOMPARE(putContact.status, 201);
    }

    // Releasing the object stops the server while the application still exists. After a skip the
    // pointer is null and this does nothing.
    void cleanupTestCase() { mServer.reset(); }

    void caldavCollections()
    {
        const DavProtocolBase *caldav = protocolFor(CalDav);
        QDomDocument multistatus;
        // Depth 1 on the user's home lists its direct children, so the calendar and the address
        // book both come back in one answer.
        QVERIFY(sendBuilt(
            PropFind, mServer->url(u"/alice/"_s), caldav->collectionQueryBuilder(), u"1"_s, &multistatus));
        const QList<Response> responses = readMultistatus(multistatus);

        const Response *calendar = findResponse(responses, mServer->calendarUrl().path());
        QVERIFY(calendar);
        QVERIFY(!calendar->prop.isNull());
        QVERIFY(caldav->isCollection(calendar->prop));
        // The seeded calendar holds events and todos.
        QCOMPARE(caldav->readContentTypes(calendar->propstat), DavCollection::Events | DavCollection::Todos);

        // The address book has to be in the answer first. Only then does the refusal by
        // isCollection() show that the dialect told the two kinds apart, and not that the entry
        // was missing.
        const Response *book = findResponse(responses, mServer->addressBookUrl().path());
        QVERIFY(book);
        QVERIFY(!caldav->isCollection(book->prop));
    }

    void carddavCollections()
    {
        const DavProtocolBase *carddav = protocolFor(CardDav);
        QDomDocument multistatus;
        QVERIFY(sendBuilt(
            PropFind, mServer->url(u"/alice/"_s), carddav->collectionQueryBuilder(), u"1"_s, &multistatus));
        const QList<Response> responses = readMultistatus(multistatus);

        const Response *book = findResponse(responses, mServer->addressBookUrl().path());
        QVERIFY(book);
        QVERIFY(carddav->isCollection(book->prop));
        // A single enumerator is not yet a flags value, and QCOMPARE wants the same type on both
        // sides, so it is wrapped. In caldavCollections() the | operator already yields the flags
        // type.
        QCOMPARE(
            carddav->readContentTypes(book->propstat), DavCollection::ContentTypes(DavCollection::Contacts));

        // The opposite of caldavCollections(): here the calendar is the entry that must be present
        // and refused.
        const Response *calendar = findResponse(responses, mServer->calendarUrl().path());
        QVERIFY(calendar);
        QVERIFY(!carddav->isCollection(calendar->prop));
    }

    void calendarQueries_data()
    {
        QTest::addColumn<int>("builder");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("eventListed");

        QTest::newRow("events") << 0 << QString() << QString() << true;
        // 15 June lies between 1 June and 1 July 2024, so the event is expected. The next row asks
        // for January 2025, long after it ended.
        QTest::newRow("events in range") << 0 << u"20240601T000000Z"_s << u"20240701T000000Z"_s << true;
        QTest::newRow("events out of range") << 0 << u"20250101T000000Z"_s << u"20250201T000000Z"_s << false;
        // The empty end leaves that parameter unset, so this row covers a range that is open on
        // one side.
        QTest::newRow("events from start") << 0 << u"20240101T000000Z"_s << QString() << true;
        // The calendar holds nothing but events. From here on the rows expect a valid multistatus
        // that does not list the event, so an empty result must not count as an error.
        QTest::newRow("todos") << 1 << QString() << QString() << false;
        QTest::newRow("todos in range") << 1 << u"20240601T000000Z"_s << u"20240701T000000Z"_s << false;
        QTest::newRow("journals") << 2 << QString() << QString() << false;
        QTest::newRow("journals in range") << 2 << u"20240601T000000Z"_s << u"20240701T000000Z"_s << false;
    }

    void calendarQueries()
    {
        QFETCH(int, builder);
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(bool, eventListed);

        // value() gives a default-constructed pointer when the index is past the end, where at()
        // would assert. The check below then reports a shortened list as a plain failure.
        const BuilderPtr query = protocolFor(CalDav)->itemListQueryBuilders().value(builder);
        QVERIFY(query);
        // The parameter is set only when the row has a value, so the builder also gets tested
        // without it.
        if (!start.isEmpty()) {
            query->setParameter(u"start"_s, start);
        }
        if (!end.isEmpty()) {
            query->setParameter(u"end"_s, end);
        }
        QDomDocument multistatus;
        QVERIFY(sendBuilt(Report, mServer->calendarUrl(), query, u"1"_s, &multistatus));
        const QList<Response> responses = readMultistatus(multistatus);
        // Only event1.ics is looked for. The second event is in the calendar as well, but the rows
        // say nothing about it.
        const Response *event = findResponse(responses, mServer->calendarUrl().path() + u"event1.ics"_s);
        QCOMPARE(event != nullptr, eventListed);
        if (event) {
            QVERIFY(!firstChildNS(event->prop, DavNs::uri, DavNs::getetag).text().isEmpty());
        }
    }

    void listingPropfinds_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("item");
        QTest::newRow("carddav") << int(CardDav) << u"contact1.vcf"_s;
        // The GroupDAV body is sent to the same address book and must find the same contact, so a
        // server of another dialect is enough to test it.
        QTest::newRow("groupdav body") << int(GroupDav) << u"contact1.vcf"_s;
    }

    void listingPropfinds()
    {
        QFETCH(int, protocol);
        QFETCH(QString, item);

        const BuilderPtr listing
            = protocolFor(static_cast<Protocol>(protocol))->itemListQueryBuilders().value(0);
        QVERIFY(listing);
        QDomDocument multistatus;
        // Depth 1 returns the address book together with its items. The checks below need both.
        QVERIFY(sendBuilt(PropFind, mServer->addressBookUrl(), listing, u"1"_s, &multistatus));
        const QList<Response> responses = readMultistatus(multistatus);
        const Response *contact = findResponse(responses, mServer->addressBookUrl().path() + item);
        QVERIFY(contact);
        QVERIFY(!firstChildNS(contact->prop, DavNs::uri, DavNs::getetag).text().isEmpty());
        // The address book itself is listed as a collection.
        const Response *book = findResponse(responses, mServer->addressBookUrl().path());
        QVERIFY(book);
        const QDomElement resourcetype = firstChildNS(book->prop, DavNs::uri, DavNs::resourcetype);
        // The collection element inside resourcetype marks the address book as a container, which
        // lets a reader of the listing tell it from the contacts.
        QVERIFY(!firstChildNS(resourcetype, DavNs::uri, DavNs::collection).isNull());
    }

    void calendarMultiget()
    {
        // Multiget is an interface of its own, not part of the base class. The cast gives null for
        // a protocol that does not implement it.
        const auto *caldav = dynamic_cast<const DavMultigetProtocol *>(protocolFor(CalDav));
        QVERIFY(caldav);
        // Item URLs as the listing hands them out: with the user's credentials.
        const QUrl event = itemUrl(mServer->calendarUrl(), u"event1.ics"_s);
        // Without a password in the URL, the search for it in sendBuilt() would prove nothing
        // about the builder leaving credentials out of the hrefs.
        QVERIFY(!event.password().isEmpty());
        QUrl spaced = mServer->calendarUrl();
        spaced.setPath(spaced.path() + u"my event.ics"_s);
        QDomDocument multistatus;
        // Three hrefs go out: a plain one, one with %20 for the space, and one that names no item.
        // The missing item must not spoil the request: the answer still has to be a 207 that
        // carries the other two.
        QVERIFY(sendBuilt(Report, mServer->calendarUrl(),
            caldav->multigetQueryBuilder({ event.toString(), spaced.toString(QUrl::FullyEncoded),
                itemUrl(mServer->calendarUrl(), u"missing.ics"_s).toString() }),
            u"0"_s, &multistatus));
        const QList<Response> responses = readMultistatus(multistatus);

        const QList<QPair<QUrl, QString>> expected { { event, u"UID:interop-event-1"_s },
            { spaced, u"UID:interop-event-2"_s } };
        // Each path is checked against its own UID, so data attached to the wrong href would be
        // noticed.
        for (const auto &[url, uid] : expected) {
            const Response *found = findResponse(responses, url.path());
            QVERIFY2(found, qPrintable(url.path()));
            QVERIFY(!firstChildNS(found->prop, DavNs::uri, DavNs::getetag).text().isEmpty());
            // The element that carries the data differs between CalDAV and CardDAV, so its
            // namespace and name are asked of the protocol.
            const QDomElement data
                = firstChildNS(found->prop, caldav->dataNamespace(), caldav->dataElementName());
            QVERIFY(data.text().contains(uid));
        }
    }

    void addressBookMultiget()
    {
        const auto *carddav = dynamic_cast<const DavMultigetProtocol *>(protocolFor(CardDav));
        QVERIFY(carddav);
        const QUrl contact = itemUrl(mServer->addressBookUrl(), u"contact1.vcf"_s);
        // As in calendarMultiget(), the URL has to carry a password for the check in sendBuilt()
        // to mean something.
        QVERIFY(!contact.password().isEmpty());
        QDomDocument multistatus;
        QVERIFY(sendBuilt(Report, mServer->addressBookUrl(),
            carddav->multigetQueryBuilder({ contact.toString() }), u"0"_s, &multistatus));
        const QList<Response> responses = readMultistatus(multistatus);
        const Response *found = findResponse(responses, contact.path());
        QVERIFY(found);
        QVERIFY(!firstChildNS(found->prop, DavNs::uri, DavNs::getetag).text().isEmpty());
        const QDomElement data
            = firstChildNS(found->prop, carddav->dataNamespace(), carddav->dataElementName());
        // Looks for the formatted name, which shows that the stored card itself came back and not
        // just an entry for its href.
        QVERIFY(data.text().contains("FN:Ada Lovelace"_L1));
    }
};

QTEST_GUILESS_MAIN(DialectBodiesRadicaleTest)
#include "tst_dialectbodies_radicale.moc"
