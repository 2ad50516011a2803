// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Collection discovery over the scripted server: home sets, fallbacks, parsing, signals.
#include "collectionjobtesthelpers.h"
#include "scriptedserver.h"

#include "dialects/davprotocolbase_p.h"
#include "framework/davprotocolregistry_p.h"

#include <Quenor/davcollectionsfetchjob.h>

#include <Orvel/orvelio.h>

#include <QLoggingCategory>
#include <QPointer>
#include <QRegularExpression>

#include <memory>

using namespace Qt::StringLiterals;
using namespace QuenorTest;
using namespace CollectionJobTests;
using Quenor::DavCollection;
using Quenor::DavCollectionsFetchJob;
using Quenor::DavUrl;

Q_DECLARE_METATYPE(QuenorTest::CannedResponse)

namespace {
QByteArray homeSetAnswer(const QByteArray &hrefs, bool cardDav = false)
{
    const QByteArray element = cardDav ? "card:addressbook-home-set" : "c:calendar-home-set";
    return multistatus(response("/", "<" + element + ">" + hrefs + "</" + element + ">"));
}

QByteArray calendar(const QByteArray &href, const QByteArray &name, const QByteArray &extra = QByteArray())
{
    return response(href,
        "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype><d:displayname>" + name
            + "</d:displayname>" + extra);
}

QByteArray addressBook(const QByteArray &href, const QByteArray &name)
{
    return response(href,
        "<d:resourcetype><d:collection/><card:addressbook/></d:resourcetype><d:displayname>" + name
            + "</d:displayname>");
}

QString collectionBody(Quenor::Protocol protocol)
{
    return Quenor::protocolFor(protocol)->collectionQueryBuilder()->buildDocument().toString(1);
}

struct Signalled
{
    int protocol;
    QString collectionUrl;
    QString configuredUrl;
};

// Keeps the announcements in order.
struct SignalRecorder
{
    QList<Signalled> seen;
    void attach(DavCollectionsFetchJob *job)
    {
        QObject::connect(job, &DavCollectionsFetchJob::collectionDiscovered, job,
            [this](Quenor::Protocol protocol, const QString &collectionUrl, const QString &configuredUrl) {
                seen.append({ int(protocol), collectionUrl, configuredUrl });
            });
    }
};

QStringList collectionUrls(const QList<DavCollection> &collections)
{
    QStringList urls;
    for (const DavCollection &collection : collections) {
        urls << collection.url().toDisplayString();
    }
    return urls;
}
} // namespace

class TestCollectionsFetchJob : public QObject
{
    Q_OBJECT

private:
    QString base(const ScriptedServer &server) const { return server.url(u"/"_s).toDisplayString(); }

private Q_SLOTS:
    void calDavThroughHomeSet()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(homeSetAnswer("<d:href>/cal/</d:href>")));
        server.enqueue(CannedResponse::multistatus(fixture(u"multistatus/caldav-home-depth1.xml"_s)));

        const QUrl configured = server.url(u"/"_s, u"alice"_s, u"secret"_s);
        std::unique_ptr<DavCollectionsFetchJob> job(
            new DavCollectionsFetchJob(DavUrl(configured, Quenor::CalDav)));
        SignalRecorder recorder;
        recorder.attach(job.get());
        qsizetype announcedBeforeResult = -1;
        connect(job.get(), &OrvelJob::result, this, [&] {
            announcedBeforeResult = recorder.seen.size();
        });
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        QCOMPARE(job->error(), 0);
        QCOMPARE(announcedBeforeResult, 2);
        QCOMPARE(server.requestCount(), 2);
        const RecordedRequest homeSetRequest = server.requests().at(0);
        QCOMPARE(homeSetRequest.method, "PROPFIND");
        QCOMPARE(homeSetRequest.header("Depth"), "0");
        const RecordedRequest listing = server.requests().at(1);
        QCOMPARE(listing.method, "PROPFIND");
        QCOMPARE(listing.path(), "/cal/");
        QCOMPARE(listing.header("Depth"), "1");
        QCOMPARE(listing.header("Authorization"), "Basic " + QByteArray("alice:secret").toBase64());
        QCOMPARE(QString::fromUtf8(listing.body), collectionBody(Quenor::CalDav));

        const QList<DavCollection> collections = job->collections();
        QCOMPARE(collectionUrls(collections),
            (QStringList { base(server) + u"cal/work/"_s, base(server) + u"cal/private/"_s }));

        const DavCollection work = collections.at(0);
        QCOMPARE(work.displayName(), u"Work"_s);
        QCOMPARE(work.CTag(), u"\"ctag-17\""_s);
        // RFC 6578, 4: a URI, white space around it dropped.
        QCOMPARE(work.syncToken(), u"http://example.com/ns/sync/17"_s);
        QCOMPARE(work.color(), QColor(0xFF, 0x00, 0x00, 0x80));
        QCOMPARE(work.contentTypes(), DavCollection::Events | DavCollection::Todos);
        QCOMPARE(work.privileges(), Quenor::Read | Quenor::Write);
        QCOMPARE(work.url().protocol(), Quenor::CalDav);
        // The collection URL carries the configured credentials.
        QCOMPARE(work.url().url().userName(), u"alice"_s);
        QCOMPARE(work.url().url().password(), u"secret"_s);
        QCOMPARE(work.url().url().path(), u"/cal/work/"_s);

        const DavCollection priv = collections.at(1);
        QCOMPARE(priv.displayName(), u"Privé"_s);
        QCOMPARE(priv.CTag(), QString());
        QCOMPARE(priv.syncToken(), QString());
        QCOMPARE(priv.color(), QColor(u"lightblue"_s));
        QCOMPARE(priv.contentTypes(), DavCollection::ContentTypes(DavCollection::Journal));
        QCOMPARE(priv.privileges(), Quenor::Privileges(Quenor::All));

        QCOMPARE(recorder.seen.size(), 2);
        QCOMPARE(recorder.seen.at(0).protocol, int(Quenor::CalDav));
        QCOMPARE(recorder.seen.at(0).collectionUrl, base(server) + u"cal/work/"_s);
        QCOMPARE(recorder.seen.at(0).configuredUrl, base(server));
        QCOMPARE(recorder.seen.at(1).collectionUrl, base(server) + u"cal/private/"_s);
        QCOMPARE(spy.count(), 1);
    }

    // Known home sets: one listing each, no principal lookup; a home set
    // that is gone fails the job instead of falling back.
    void knownHomeSets_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("listed") << 207;
        QTest::newRow("gone") << 404;
    }

    void knownHomeSets()
    {
        QFETCH(int, status);
        ScriptedServer server;
        QVERIFY(server.listen());
        if (status == 207)
            server.enqueue(CannedResponse::multistatus(fixture(u"multistatus/caldav-home-depth1.xml"_s)));
        else
            server.enqueue(status);
        const QUrl configured = server.url(u"/"_s, u"alice"_s, u"secret"_s);
        std::unique_ptr<DavCollectionsFetchJob> job(
            new DavCollectionsFetchJob(DavUrl(configured, Quenor::CalDav)));
        job->setHomeSets({ server.url(u"/cal/"_s).toString() });
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        QCOMPARE(server.requestCount(), 1);
        const RecordedRequest listing = server.requests().at(0);
        QCOMPARE(listing.method, "PROPFIND");
        QCOMPARE(listing.path(), "/cal/");
        QCOMPARE(listing.header("Depth"), "1");
        QCOMPARE(listing.header("Authorization"), "Basic " + QByteArray("alice:secret").toBase64());
        QCOMPARE(job->homeSets(), QStringList { server.url(u"/cal/"_s).toString() });
        if (status == 207) {
            QCOMPARE(job->error(), 0);
            QCOMPARE(collectionUrls(job->collections()),
                (QStringList { base(server) + u"cal/work/"_s, base(server) + u"cal/private/"_s }));
            QCOMPARE(job->collections().at(0).syncToken(), u"http://example.com/ns/sync/17"_s);
        } else {
            QVERIFY(job->error() != 0);
            QCOMPARE(job->latestResponseCode(), 404);
        }
    }

    // A home set two protocols share: one request lists both, each
    // collection with its own protocol; without the option only CalDAV's.
    void sharedHomeSet_data()
    {
        QTest::addColumn<bool>("alsoCardDav");
        QTest::newRow("both") << true;
        QTest::newRow("CalDAV only") << false;
    }

    void sharedHomeSet()
    {
        QFETCH(bool, alsoCardDav);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(
            multistatus(calendar("/home/cal/", "Cal", "<d:sync-token>t1</d:sync-token>")
                + addressBook("/home/ab/", "Book"))));
        std::unique_ptr<DavCollectionsFetchJob> job(
            new DavCollectionsFetchJob(DavUrl(server.url(u"/"_s), Quenor::CalDav)));
        job->setHomeSets({ server.url(u"/home/"_s).toString() });
        if (alsoCardDav)
            job->setAlsoProtocol(Quenor::CardDav);
        SignalRecorder recorder;
        recorder.attach(job.get());
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), 0);
        QCOMPARE(server.requestCount(), 1);
        // CalDAV's request asks for everything CardDAV reads too.
        QCOMPARE(QString::fromUtf8(server.requests().at(0).body), collectionBody(Quenor::CalDav));
        const QList<DavCollection> collections = job->collections();
        QCOMPARE(collections.size(), alsoCardDav ? 2 : 1);
        QCOMPARE(collections.at(0).url().protocol(), Quenor::CalDav);
        QCOMPARE(collections.at(0).syncToken(), u"t1"_s);
        if (alsoCardDav) {
            QCOMPARE(collections.at(1).url().protocol(), Quenor::CardDav);
            QCOMPARE(collections.at(1).displayName(), u"Book"_s);
            QCOMPARE(collections.at(1).contentTypes(), DavCollection::ContentTypes(DavCollection::Contacts));
            QCOMPARE(recorder.seen.at(1).protocol, int(Quenor::CardDav));
        }
    }

    // Both protocols discovered afresh: one lookup asks for both home sets,
    // a home set they share is listed once, one of each protocol's own
    // with that protocol's body and read for that protocol only, and a
    // protocol without home sets below the configured URL.
    void bothProtocolsFresh_data()
    {
        QTest::addColumn<QByteArray>("homeSets");
        QTest::addColumn<QStringList>("listings"); // path and the protocol of its body
        QTest::addColumn<QStringList>("expected"); // path and protocol of each collection
        QTest::addColumn<QStringList>("calendarHomes");
        QTest::addColumn<QStringList>("bookHomes");
        QTest::newRow("shared") << QByteArray(
            "<c:calendar-home-set><d:href>/home/</d:href></c:calendar-home-set>"
            "<card:addressbook-home-set><d:href>/home/</d:href></card:addressbook-home-set>")
                                << QStringList { u"/home/ 0"_s }
                                << QStringList { u"/home/ab/ 1"_s, u"/home/cal/ 0"_s }
                                << QStringList { u"/home/"_s } << QStringList { u"/home/"_s };
        QTest::newRow("their own") << QByteArray(
            "<c:calendar-home-set><d:href>/cal/</d:href></c:calendar-home-set>"
            "<card:addressbook-home-set><d:href>/card/</d:href></card:addressbook-home-set>")
                                   << QStringList { u"/cal/ 0"_s, u"/card/ 1"_s }
                                   << QStringList { u"/cal/cal/ 0"_s, u"/card/ab/ 1"_s }
                                   << QStringList { u"/cal/"_s } << QStringList { u"/card/"_s };
        QTest::newRow("no address book home set")
            << QByteArray("<c:calendar-home-set><d:href>/cal/</d:href></c:calendar-home-set>")
            << QStringList { u"/ 1"_s, u"/cal/ 0"_s } << QStringList { u"/ab/ 1"_s, u"/cal/cal/ 0"_s }
            << QStringList { u"/cal/"_s } << QStringList();
    }

    void bothProtocolsFresh()
    {
        QFETCH(QByteArray, homeSets);
        QFETCH(QStringList, listings);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, calendarHomes);
        QFETCH(QStringList, bookHomes);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueueFor(ScriptedServer::matching("PROPFIND", "/"),
            CannedResponse::multistatus(multistatus(response("/", homeSets))));
        // Every listing answers with a calendar and an address book: only
        // the protocols whose home set it is may take them.
        for (const QByteArray path : { "/", "/home/", "/cal/", "/card/" }) {
            server.enqueueFor(ScriptedServer::matching("PROPFIND", path),
                CannedResponse::multistatus(
                    multistatus(calendar(path + "cal/", "Cal") + addressBook(path + "ab/", "Book"))));
        }
        std::unique_ptr<DavCollectionsFetchJob> job(
            new DavCollectionsFetchJob(DavUrl(server.url(u"/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav)));
        job->setAlsoProtocol(Quenor::CardDav);
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), 0);

        const QList<RecordedRequest> requests = server.requests();
        QCOMPARE(requests.size(), 1 + listings.size());
        QCOMPARE(requests.at(0).header("Depth"), "0");
        QVERIFY(requests.at(0).body.contains("calendar-home-set"));
        QVERIFY(requests.at(0).body.contains("addressbook-home-set"));
        QStringList sent;
        for (qsizetype i = 1; i < requests.size(); ++i) {
            QCOMPARE(requests.at(i).header("Depth"), "1");
            const QString body = QString::fromUtf8(requests.at(i).body);
            const int protocol = body == collectionBody(Quenor::CalDav) ? 0
                : body == collectionBody(Quenor::CardDav)               ? 1
                                                                        : -1;
            sent.append(QString::fromUtf8(requests.at(i).path()) + u' ' + QString::number(protocol));
        }
        sent.sort();
        QCOMPARE(sent, listings);

        QStringList found;
        for (const DavCollection &collection : job->collections())
            found.append(
                collection.url().url().path() + u' ' + QString::number(int(collection.url().protocol())));
        found.sort();
        QCOMPARE(found, expected);
        const auto paths = [](const QStringList &urls) {
            QStringList result;
            for (const QString &url : urls)
                result.append(QUrl(url).path());
            return result;
        };
        QCOMPARE(paths(job->homeSets()), calendarHomes);
        QCOMPARE(paths(job->homeSets(Quenor::CalDav)), calendarHomes);
        QCOMPARE(paths(job->homeSets(Quenor::CardDav)), bookHomes);
    }

    // The listing asks for the change markers it was told to, for either
    // protocol; what it did not ask for stays empty.
    void changeMarkers_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<int>("markers");
        for (const int protocol : { int(Quenor::CalDav), int(Quenor::CardDav) }) {
            const QByteArray name = protocol == Quenor::CalDav ? "CalDAV " : "CardDAV ";
            QTest::newRow(QByteArray(name + "all").constData())
                << protocol << int(DavCollectionsFetchJob::AllChangeMarkers);
            QTest::newRow(QByteArray(name + "CTag").constData())
                << protocol << int(DavCollectionsFetchJob::CTagMarker);
            QTest::newRow(QByteArray(name + "sync token").constData())
                << protocol << int(DavCollectionsFetchJob::SyncTokenMarker);
            QTest::newRow(QByteArray(name + "none").constData())
                << protocol << int(DavCollectionsFetchJob::NoChangeMarkers);
        }
    }

    void changeMarkers()
    {
        QFETCH(int, protocol);
        QFETCH(int, markers);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(multistatus(protocol == Quenor::CalDav
                ? calendar("/home/c/", "C", "<d:sync-token>t1</d:sync-token>")
                : addressBook("/home/c/", "C"))));
        std::unique_ptr<DavCollectionsFetchJob> job(
            new DavCollectionsFetchJob(DavUrl(server.url(u"/"_s), Quenor::Protocol(protocol))));
        job->setHomeSets({ server.url(u"/home/"_s).toString() });
        job->setChangeMarkers(DavCollectionsFetchJob::ChangeMarkers(markers));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), 0);
        QCOMPARE(server.requestCount(), 1);
        const QByteArray body = server.requests().at(0).body;
        QCOMPARE(body.contains("getctag"), bool(markers & DavCollectionsFetchJob::CTagMarker));
        QCOMPARE(body.contains("sync-token"), bool(markers & DavCollectionsFetchJob::SyncTokenMarker));
        QVERIFY(body.contains("displayname") && body.contains("resourcetype"));
        QCOMPARE(job->collections().size(), 1);
    }

    // Without setChangeMarkers() the listing sends the plain discovery body
    // of each dialect, byte for byte: the CTag, no sync token.
    void defaultBody_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("expected");
        QTest::newRow("CalDAV") << int(Quenor::CalDav) << u"bodies/caldav-collection.xml"_s;
        QTest::newRow("CardDAV") << int(Quenor::CardDav) << u"bodies/carddav-collection.xml"_s;
        QTest::newRow("GroupDAV") << int(Quenor::GroupDav) << u"bodies/groupdav-collection.xml"_s;
    }

    void defaultBody()
    {
        QFETCH(int, protocol);
        QFETCH(QString, expected);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(multistatus(calendar("/home/c/", "C"))));
        std::unique_ptr<DavCollectionsFetchJob> job(
            new DavCollectionsFetchJob(DavUrl(server.url(u"/home/"_s), Quenor::Protocol(protocol))));
        if (protocol != Quenor::GroupDav) {
            job->setHomeSets({ server.url(u"/home/"_s).toString() });
        }
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(server.requests().at(0).method, QByteArray("PROPFIND"));
        QCOMPARE(server.requests().at(0).body, fixture(expected));
    }

    // A discovery through the principal tells which home sets it listed.
    void homeSetsFound()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(homeSetAnswer("<d:href>/cal/</d:href>")));
        server.enqueue(CannedResponse::multistatus(fixture(u"multistatus/caldav-home-depth1.xml"_s)));
        std::unique_ptr<DavCollectionsFetchJob> job(
            new DavCollectionsFetchJob(DavUrl(server.url(u"/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), 0);
        QCOMPARE(job->homeSets(), QStringList { server.url(u"/cal/"_s).toString() });
    }

    // Two home sets, both listing the same address book: one PROPFIND each, listed and signalled once.
    void cardDavTwoHomeSetsDeduplicated()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(homeSetAnswer(
            "<d:href>/ab/one/</d:href><d:href>" + server.url(u"/ab/two/"_s).toEncoded() + "</d:href>",
            true)));
        server.enqueueFor(ScriptedServer::matching("PROPFIND", "/ab/one/"),
            CannedResponse::multistatus(
                multistatus(addressBook("/ab/shared/", "Shared") + addressBook("/ab/one/book/", "One"))));
        server.enqueueFor(ScriptedServer::matching("PROPFIND", "/ab/two/"),
            CannedResponse::multistatus(multistatus(addressBook("/ab/shared/", "Shared again"))));

        std::unique_ptr<DavCollectionsFetchJob> job(
            new DavCollectionsFetchJob(DavUrl(server.url(u"/"_s, u"alice"_s, u"secret"_s), Quenor::CardDav)));
        SignalRecorder recorder;
        recorder.attach(job.get());
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        QCOMPARE(job->error(), 0);
        QCOMPARE(server.requestCount(), 3);
        for (int i = 1; i < 3; ++i) {
            QCOMPARE(server.requests().at(i).header("Depth"), "1");
            QCOMPARE(server.requests().at(i).header("Authorization"),
                "Basic " + QByteArray("alice:secret").toBase64());
            QCOMPARE(QString::fromUtf8(server.requests().at(i).body), collectionBody(Quenor::CardDav));
        }
        const QStringList urls = collectionUrls(job->collections());
        QCOMPARE(urls.size(), 2);
        QCOMPARE(urls.count(base(server) + u"ab/shared/"_s), 1);
        QVERIFY(urls.contains(base(server) + u"ab/one/book/"_s));
        QCOMPARE(recorder.seen.size(), 2);
        for (const DavCollection &collection : job->collections()) {
            QCOMPARE(collection.contentTypes(), DavCollection::ContentTypes(DavCollection::Contacts));
        }
    }

    void groupDavListsConfiguredUrl()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(
            multistatus(response("/groupdav/", "<d:resourcetype><d:collection/></d:resourcetype>")
                + response("/groupdav/events/",
                    "<d:resourcetype><d:collection/><g:vevent-collection xmlns:g=\"http://groupdav.org/\"/>"
                    "</d:resourcetype><d:displayname>Events</d:displayname>"))));

        std::unique_ptr<DavCollectionsFetchJob> job(
            new DavCollectionsFetchJob(DavUrl(server.url(u"/groupdav/"_s), Quenor::GroupDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        QCOMPARE(job->error(), 0);
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(server.requests().at(0).path(), "/groupdav/");
        QCOMPARE(server.requests().at(0).header("Depth"), "1");
        QCOMPARE(QString::fromUtf8(server.requests().at(0).body), collectionBody(Quenor::GroupDav));
        QCOMPARE(collectionUrls(job->collections()), QStringList { base(server) + u"groupdav/events/"_s });
        QCOMPARE(job->collections().at(0).contentTypes(), DavCollection::ContentTypes(DavCollection::Events));
    }

    // How a failing home-set lookup or home-set listing ends.
    void homeSetFailures_data()
    {
        QTest::addColumn<QList<CannedResponse>>("answers");
        QTest::addColumn<QByteArrayList>("paths");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("responseCode");
        QTest::addColumn<int>("collectionCount");

        const CannedResponse list = CannedResponse::multistatus(multistatus(calendar("/cal/one/", "One")));
        const CannedResponse homeSet = CannedResponse::multistatus(homeSetAnswer("<d:href>/home/</d:href>"));
        CannedResponse status401;
        status401.status = 401;
        CannedResponse status403;
        status403.status = 403;
        CannedResponse status404;
        status404.status = 404;

        // The fallback's collections are kept, but the job reports that the
        // home sets could not be asked: what it found may not be all there is.
        QTest::newRow("lookup 401: listed below the configured URL, reported")
            << QList<CannedResponse> { status401, list } << QByteArrayList { "/dav/", "/dav/" }
            << int(Quenor::ErrRequest) << 401 << 1;
        QTest::newRow("lookup 404: its error, nothing else asked")
            << QList<CannedResponse> { status404 } << QByteArrayList { "/dav/" } << int(Quenor::ErrRequest)
            << 404 << 0;
        QTest::newRow("home set 403: listed below the configured URL, reported")
            << QList<CannedResponse> { homeSet, status403, list }
            << QByteArrayList { "/dav/", "/home/", "/dav/" } << int(Quenor::ErrRequest) << 403 << 1;
        CannedResponse status503;
        status503.status = 503;
        QTest::newRow("home set 503, configured URL lists nothing: reported")
            << QList<CannedResponse> { homeSet, status503,
                   CannedResponse::multistatus(multistatus(QByteArray())) }
            << QByteArrayList { "/dav/", "/home/", "/dav/" } << int(Quenor::ErrRequest) << 503 << 0;
        QTest::newRow("lookup answer unreadable: its error, nothing else asked") << QList<CannedResponse> {
            CannedResponse::multistatus("<d:multistatus xmlns:d=\"DAV:\"><d:resp")
        } << QByteArrayList { "/dav/" } << int(Quenor::ErrCollectionFetch) << 207 << 0;
        QTest::newRow("home set 403, configured URL 401")
            << QList<CannedResponse> { homeSet, status403, status401 }
            << QByteArrayList { "/dav/", "/home/", "/dav/" } << int(Quenor::ErrRequest) << 401 << 0;
        QTest::newRow("no home set: configured URL")
            << QList<CannedResponse> { CannedResponse::multistatus(multistatus(QByteArray())), list }
            << QByteArrayList { "/dav/", "/dav/" } << 0 << 0 << 1;
    }

    void homeSetFailures()
    {
        QFETCH(QList<CannedResponse>, answers);
        QFETCH(QByteArrayList, paths);
        QFETCH(int, error);
        QFETCH(int, responseCode);
        QFETCH(int, collectionCount);

        ScriptedServer server;
        QVERIFY(server.listen());
        for (const CannedResponse &answer : answers) {
            server.enqueue(answer);
        }
        std::unique_ptr<DavCollectionsFetchJob> job(new DavCollectionsFetchJob(
            DavUrl(server.url(u"/dav/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        QCOMPARE(job->error(), error);
        QCOMPARE(job->latestResponseCode(), responseCode);
        QCOMPARE(job->collections().size(), collectionCount);
        QByteArrayList seen;
        for (const RecordedRequest &request : server.requests()) {
            seen << request.path();
        }
        QCOMPARE(seen, paths);
        if (error) {
            QVERIFY(!job->errorText().isEmpty());
            QVERIFY(!job->errorText().contains(u"secret"_s));
        }
        QTRY_COMPARE(spy.count(), 1);
    }

    // No answer at all to the lookup (a transfer error without status) may be
    // retried: fallback, whose findings come with the lookup's error.
    void lookupWithoutAnswer()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        CannedResponse silent;
        silent.action = CannedResponse::NeverAnswer;
        server.enqueueFor(
            [](const RecordedRequest &r) {
                return r.header("Depth") == "0";
            },
            silent);
        server.enqueueFor(
            [](const RecordedRequest &r) {
                return r.header("Depth") == "1";
            },
            CannedResponse::multistatus(multistatus(calendar("/dav/", "Itself"))));

        const auto previous = OrvelIO::defaultTimeout();
        OrvelIO::setDefaultTimeout(std::chrono::milliseconds(500));
        std::unique_ptr<DavCollectionsFetchJob> job(new DavCollectionsFetchJob(
            DavUrl(server.url(u"/dav/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        const bool finished = runJob(job.get(), spy);
        OrvelIO::setDefaultTimeout(previous);
        QVERIFY(finished);

        QCOMPARE(job->error(), int(Quenor::ErrRequest));
        QCOMPARE(job->collections().size(), 1);
        QCOMPARE(server.requests().last().header("Depth"), "1");
        QCOMPARE(server.requests().last().path(), "/dav/");
    }

    void answerShapes_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("collectionCount");

        QTest::newRow("multistatus in capitals") << QByteArray("<D:MULTISTATUS xmlns:D=\"DAV:\"/>") << 0 << 0;
        QTest::newRow("DAV:error") << QByteArray("<d:error xmlns:d=\"DAV:\"><d:need-privileges/></d:error>")
                                   << int(Quenor::ErrCollectionFetch) << 0;
        QTest::newRow("not well-formed") << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:response>")
                                         << int(Quenor::ErrCollectionFetch) << 0;
        QTest::newRow("empty body") << QByteArray() << int(Quenor::ErrCollectionFetch) << 0;
        QTest::newRow("response without href") << multistatus(
            "<d:response><d:propstat><d:prop><d:resourcetype><c:calendar/></d:resourcetype></d:prop>"
            "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>")
                                               << 0 << 0;
        QTest::newRow("ordinary folder skipped, configured collection kept")
            << multistatus(calendar("/dav/", "Itself")
                   + response("/dav/folder/", "<d:resourcetype><d:collection/></d:resourcetype>"))
            << 0 << 1;
    }

    void answerShapes()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, error);
        QFETCH(int, collectionCount);

        ScriptedServer server;
        QVERIFY(server.listen());
        // No home set: the configured URL itself is listed.
        server.enqueue(CannedResponse::multistatus(multistatus(QByteArray())));
        server.enqueue(CannedResponse::multistatus(body));
        std::unique_ptr<DavCollectionsFetchJob> job(
            new DavCollectionsFetchJob(DavUrl(server.url(u"/dav/"_s), Quenor::CalDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        QCOMPARE(job->error(), error);
        QCOMPARE(job->collections().size(), collectionCount);
        if (error == Quenor::ErrCollectionFetch) {
            QCOMPARE(job->errorText(), u"Invalid responses from backend"_s);
        }
    }

    void hrefAndCredentials()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(multistatus(QByteArray())));
        server.enqueue(CannedResponse::multistatus(multistatus(calendar("/dav/cal", "Cal"))));

        std::unique_ptr<DavCollectionsFetchJob> job(new DavCollectionsFetchJob(
            DavUrl(server.url(u"/dav/"_s, u"alice"_s, u"p@ss:word"_s), Quenor::CalDav)));
        SignalRecorder recorder;
        recorder.attach(job.get());
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        QCOMPARE(job->collections().size(), 1);
        const QUrl url = job->collections().at(0).url().url();
        QCOMPARE(url.path(), u"/dav/cal/"_s);
        QCOMPARE(url.userName(), u"alice"_s);
        QCOMPARE(url.password(), u"p@ss:word"_s);
        QCOMPARE(recorder.seen.size(), 1);
        QCOMPARE(recorder.seen.at(0).collectionUrl, base(server) + u"dav/cal/"_s);
        QCOMPARE(recorder.seen.at(0).configuredUrl, base(server) + u"dav/"_s);
        QVERIFY(!recorder.seen.at(0).collectionUrl.contains(u"alice"_s));
    }

    void colours_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QColor>("expected");

        QTest::newRow("#RRGGBBAA") << QByteArray("#FF000080") << QColor(255, 0, 0, 0x80);
        QTest::newRow("#RRGGBB") << QByteArray("#00FF00") << QColor(0, 255, 0);
        QTest::newRow("keyword") << QByteArray("lightblue") << QColor(u"lightblue"_s);
        QTest::newRow("no colour") << QByteArray("not-a-colour") << QColor();
        QTest::newRow("empty") << QByteArray() << QColor();
    }

    void colours()
    {
        QFETCH(QByteArray, text);
        QFETCH(QColor, expected);

        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(multistatus(QByteArray())));
        server.enqueue(CannedResponse::multistatus(
            multistatus(calendar("/c/", "C", "<ical:calendar-color>" + text + "</ical:calendar-color>"))));
        std::unique_ptr<DavCollectionsFetchJob> job(
            new DavCollectionsFetchJob(DavUrl(server.url(u"/c/"_s), Quenor::CalDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->collections().size(), 1);
        QCOMPARE(job->collections().at(0).color(), expected);
    }

    // A protocol number from a stream that names no dialect ends the job before anything is sent.
    void unknownProtocol()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        auto *job = new DavCollectionsFetchJob(DavUrl(server.url(u"/"_s), Quenor::Protocol(5)));
        QPointer<DavCollectionsFetchJob> guard(job);
        QSignalSpy spy(job, &OrvelJob::result);
        int errorSeen = -1;
        QString textSeen;
        connect(job, &OrvelJob::result, this, [&](OrvelJob *) {
            errorSeen = job->error();
            textSeen = job->errorText();
        });
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(u"^Unknown protocol: *5$"_s));
        job->start();
        // Decided inside start(), announced after it returned.
        QCOMPARE(spy.count(), 0);
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(errorSeen, int(Quenor::ErrCollectionFetch));
        QCOMPARE(textSeen, u"Invalid responses from backend"_s);
        QTRY_VERIFY(guard.isNull());
        // No second result before the job went.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(server.requestCount(), 0);
    }

    // The announcement can cross a queued connection (Quenor::Protocol is registered).
    void queuedSignal()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(multistatus(QByteArray())));
        server.enqueue(CannedResponse::multistatus(multistatus(calendar("/c/", "C"))));
        std::unique_ptr<DavCollectionsFetchJob> job(
            new DavCollectionsFetchJob(DavUrl(server.url(u"/c/"_s), Quenor::CalDav)));
        QList<int> protocols;
        connect(
            job.get(), &DavCollectionsFetchJob::collectionDiscovered, this,
            [&](Quenor::Protocol protocol, const QString &, const QString &) {
                protocols << int(protocol);
            },
            Qt::QueuedConnection);
        QSignalSpy discovered(job.get(), &DavCollectionsFetchJob::collectionDiscovered);
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(discovered.count(), 1);
        QCOMPARE(discovered.at(0).at(0).value<Quenor::Protocol>(), Quenor::CalDav);
        QTRY_COMPARE(protocols, QList<int> { int(Quenor::CalDav) });
    }

    // A job destroyed while its requests run never sees their answers.
    void destroyedWhileRunning_data()
    {
        QTest::addColumn<int>("requestsBeforeDelete");
        QTest::newRow("during the home-set lookup") << 1;
        QTest::newRow("during the listing") << 2;
    }

    void destroyedWhileRunning()
    {
        QFETCH(int, requestsBeforeDelete);
        ScriptedServer server;
        QVERIFY(server.listen());
        CannedResponse homeSet = CannedResponse::multistatus(homeSetAnswer("<d:href>/cal/</d:href>"));
        CannedResponse listing = CannedResponse::multistatus(multistatus(calendar("/cal/c/", "C")));
        (requestsBeforeDelete == 1 ? homeSet : listing).action = CannedResponse::NeverAnswer;
        server.enqueue(homeSet);
        server.enqueue(listing);

        auto *job = new DavCollectionsFetchJob(DavUrl(server.url(u"/"_s), Quenor::CalDav));
        job->start();
        QVERIFY(server.waitForRequests(requestsBeforeDelete));
        delete job;
        // The request in flight goes with the job (its follow-up home-set
        // job included): the client closes the connection the server stays
        // silent on, and nothing more is sent.
        const int waiting = server.requests().at(requestsBeforeDelete - 1).connection;
        QTRY_VERIFY_WITH_TIMEOUT(server.clientClosed(waiting), 10000);
        QTest::qWait(100);
        QCOMPARE(server.requestCount(), requestsBeforeDelete);
    }

    // Debug output names URLs without their credentials.
    void debugOutputHidesCredentials()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(
            homeSetAnswer("<d:href>/home/</d:href><d:href>http://alice:secret@127.0.0.1:"
                + QByteArray::number(server.port()) + "/h2/</d:href>")));
        server.enqueue(CannedResponse::multistatus(multistatus(calendar("/home/c/", "C"))));
        server.enqueue(CannedResponse::multistatus(multistatus(QByteArray())));

        static QStringList messages;
        messages.clear();
        QLoggingCategory::setFilterRules(u"vorn.dav.debug=true"_s);
        const QtMessageHandler previous
            = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
                  messages << message;
              });
        std::unique_ptr<DavCollectionsFetchJob> job(
            new DavCollectionsFetchJob(DavUrl(server.url(u"/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        const bool finished = runJob(job.get(), spy);
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(u"vorn.dav.debug=false"_s);

        QVERIFY(finished);
        QCOMPARE(job->error(), 0);
        QVERIFY(!messages.isEmpty());
        QVERIFY(messages.filter(u"PRIVS: "_s).size() == 1);
        for (const QString &message : std::as_const(messages)) {
            QVERIFY2(!message.contains(u"secret"_s), qPrintable(message));
        }
    }
};

QTEST_GUILESS_MAIN(TestCollectionsFetchJob)
#include "tst_collectionsfetchjob.moc"
