// Collection jobs against real Radicale, Xandikos and Cyrus servers on loopback:
// discovery from the root URL, multi-URL discovery, property changes and
// principal search.
#include "davserverprocess.h"

#include "dialects/xmlhelpers_p.h"

#include <Quenor/davcollectionmodifyjob.h>
#include <Quenor/davcollectionsfetchjob.h>
#include <Quenor/davcollectionsmultifetchjob.h>
#include <Quenor/davprincipalsearchjob.h>

#include <QDomDocument>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace QuenorTest;
using Quenor::DavCollection;
using Quenor::DavUrl;

namespace {
const QString davNs = u"DAV:"_s;

// True only when CI is exactly "true". A missing server is then not passed over: initTestCase()
// tries to start it and fails there.
bool mustRun()
{
    return qEnvironmentVariable("CI") == "true"_L1;
}

// Starts `job` without auto-deletion and waits for its result.
bool run(OrvelJob *job)
{
    // The spy has to exist before start(), or a result emitted at once would be missed. Without
    // auto-deletion the caller's unique_ptr stays the owner and can read the job after its result.
    QSignalSpy spy(job, &OrvelJob::result);
    job->setAutoDelete(false);
    job->start();
    // True when exactly one result has come within 30 seconds. It says nothing about success: a
    // job that ends in an error also gives true, so callers check error() themselves.
    return QTest::qWaitFor(
               [&] {
                   return spy.count() > 0;
               },
               30000)
        && spy.count() == 1;
}

// What the server itself says about a collection, read with a plain PROPFIND.
struct ServerView
{
    QString ctag;
    Quenor::Privileges privileges;
};

// Gives the tests a reading that does not pass through the job's own discovery. Depth 0 keeps
// members out of the answer, so the first getctag found is the collection's own.
ServerView serverView(const QUrl &url)
{
    const QByteArray body
        = "<propfind xmlns=\"DAV:\"><prop><getctag xmlns=\"http://calendarserver.org/ns/\"/>"
          "<current-user-privilege-set/></prop></propfind>";
    const RawResponse answer
        = rawRequest("PROPFIND", url, body, { { "Depth", "0" }, { "Content-Type", "application/xml" } });
    QDomDocument document;
    // The second argument turns on namespace processing, which the elementsByTagNameNS() lookups
    // below depend on.
    document.setContent(answer.body, true);
    ServerView view;
    const QDomElement ctag = document.documentElement()
                                 .elementsByTagNameNS(u"http://calendarserver.org/ns/"_s, u"getctag"_s)
                                 .at(0)
                                 .toElement();
    // If the server sent no getctag, at(0) yields a null node and the text is empty;
    // discoveryFromRoot() rejects an empty CTag separately.
    view.ctag = ctag.text();
    const QDomElement set = document.documentElement()
                                .elementsByTagNameNS(davNs, u"current-user-privilege-set"_s)
                                .at(0)
                                .toElement();
    // A server that reports no privilege set counts as granting everything, and
    // discoveryFromRoot() expects the job to read the absence the same way.
    view.privileges = set.isNull() ? Quenor::Privileges(Quenor::All) : Quenor::privilegesFromSet(set);
    return view;
}

// The properties are pasted into the XML as they are, so they must already be well formed and
// escaped. An element without its own xmlns, such as displayname, falls into the DAV: default
// namespace; others must declare theirs.
int proppatch(const QUrl &url, const QByteArray &props)
{
    const QByteArray body
        = "<propertyupdate xmlns=\"DAV:\"><set><prop>" + props + "</prop></set></propertyupdate>";
    return rawRequest("PROPPATCH", url, body, { { "Content-Type", "application/xml" } }).status;
}

// Returns a pointer into the given list, or null when no URL matches.
const DavCollection *findCollection(const QList<DavCollection> &collections, const QUrl &url)
{
    // The comparison is textual, so scheme, host, port and path must agree, down to a trailing
    // slash. toDisplayString() drops only the password by itself; RemoveUserInfo takes out the
    // user name as well.
    const QString wanted = url.toDisplayString(QUrl::RemoveUserInfo);
    for (const DavCollection &collection : collections) {
        if (collection.url().toDisplayString() == wanted) {
            return &collection;
        }
    }
    return nullptr;
}

// The URLs that were found, for the message when an expected collection is missing.
QStringList shown(const QList<DavCollection> &collections)
{
    QStringList urls;
    for (const DavCollection &collection : collections) {
        urls << collection.url().toDisplayString();
    }
    return urls;
}
// Cyrus 3.6 puts a property asked for as <calendar-color xmlns="..."/> into
// the answer's default namespace (DAV:) without declaring its own: the
// colour it stores does not come back as the Apple property.
bool returnsColor(int kind)
{
    return kind != DavServerProcess::Cyrus;
}
} // namespace

class TestCollectionsInterop : public QObject
{
    Q_OBJECT

private:
    // Indexed by DavServerProcess::Kind, so the kinds used here must have the values 0 to 2. A
    // null entry is a server that is not installed; a test that meets one skips that row.
    std::unique_ptr<DavServerProcess> servers[3];

    DavServerProcess *server(int kind)
    {
        DavServerProcess *process = servers[kind].get();
        return process;
    }

    // The column name and type must match the QFETCH(int, kind) in the tests that use these rows.
    void addServerRows(bool withCyrus = true)
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("radicale") << int(DavServerProcess::Radicale);
        QTest::newRow("xandikos") << int(DavServerProcess::Xandikos);
        if (withCyrus)
            QTest::newRow("cyrus") << int(DavServerProcess::Cyrus);
    }

private Q_SLOTS:
    void initTestCase()
    {
        for (const auto kind : { DavServerProcess::Radicale, DavServerProcess::Xandikos, DavServerProcess::Cyrus }) {
            if (!DavServerProcess::isInstalled(kind) && !mustRun()) {
                // Leaves the slot null and goes on, so the tests still run against the servers
                // that are installed.
                continue;
            }
            auto process = std::make_unique<DavServerProcess>(kind);
            QString whyNot;
            QVERIFY2(process->start(&whyNot), qPrintable(whyNot));
            // Stored only after a successful start, so a non-null slot means a server that was
            // started.
            servers[kind] = std::move(process);
        }
    }

    void cleanupTestCase()
    {
        for (auto &process : servers) {
            process.reset();
        }
    }

    void discoveryFromRoot_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("protocol");
        // The columns are declared as int and QTest checks the type of each value, hence the casts
        // from the enums.
        const auto add = [](const char *name, DavServerProcess::Kind kind, Quenor::Protocol protocol) {
            QTest::newRow(name) << int(kind) << int(protocol);
        };
        add("radicale caldav", DavServerProcess::Radicale, Quenor::CalDav);
        add("radicale carddav", DavServerProcess::Radicale, Quenor::CardDav);
        add("xandikos caldav", DavServerProcess::Xandikos, Quenor::CalDav);
        add("xandikos carddav", DavServerProcess::Xandikos, Quenor::CardDav);
        // Its base URL, which names nobody until asked with credentials.
        add("cyrus caldav", DavServerProcess::Cyrus, Quenor::CalDav);
        add("cyrus carddav", DavServerProcess::Cyrus, Quenor::CardDav);
    }

    void discoveryFromRoot()
    {
        QFETCH(int, kind);
        QFETCH(int, protocol);
        DavServerProcess *process = server(kind);
        if (!process) {
            QSKIP("server not installed");
        }
        const bool calDav = protocol == Quenor::CalDav;
        const QUrl collectionUrl = calDav ? process->calendarUrl() : process->addressBookUrl();
        const QString name = calDav ? u"Interop calendar"_s : u"Interop contacts"_s;
        // The name is plain ASCII without markup characters, so it can go into the XML unescaped.
        QByteArray props = "<displayname>" + name.toUtf8() + "</displayname>";
        if (calDav) {
            props += "<calendar-color xmlns=\"http://apple.com/ns/ical/\">#11223344</calendar-color>";
        }
        const int patched = proppatch(collectionUrl, props);
        // A 207 can still carry a refusal for a single property; for the name, the comparison with
        // displayName() below would show it.
        QVERIFY2(patched == 207 || patched == 200, qPrintable(QString::number(patched)));

        // The job gets the root URL, not the collection's, so it has to find its own way to the
        // collection that was just patched.
        auto job = std::make_unique<Quenor::DavCollectionsFetchJob>(
            DavUrl(process->rootUrl(), Quenor::Protocol(protocol)));
        QSignalSpy discovered(job.get(), &Quenor::DavCollectionsFetchJob::collectionDiscovered);
        QVERIFY(run(job.get()));
        QVERIFY2(job->error() == 0, qPrintable(job->errorText()));

        const QList<DavCollection> collections = job->collections();
        const DavCollection *found = findCollection(collections, collectionUrl);
        QVERIFY2(found, qPrintable(shown(collections).join(u", "_s)));
        // One signal for each collection in the final list: none left unannounced, none announced
        // twice.
        QCOMPARE(discovered.count(), collections.size());

        // Read after the PROPPATCH, with no change in between, so the job and this request must
        // see the same CTag.
        const ServerView view = serverView(collectionUrl);
        QCOMPARE(found->displayName(), name);
        QCOMPARE(found->CTag(), view.ctag);
        // Two empty strings would pass the comparison above.
        QVERIFY(!found->CTag().isEmpty());
        // The CardDAV discovery body does not ask for privileges, so address books get All.
        QCOMPARE(found->privileges(), calDav ? view.privileges : Quenor::Privileges(Quenor::All));
        QCOMPARE(found->url().protocol(), Quenor::Protocol(protocol));
        // The collection's URL must keep the user name of the URL the discovery began with.
        QCOMPARE(found->url().url().userName(), process->rootUrl().userName());
        if (calDav) {
            // The colour was sent as #11223344, read as red 11, green 22, blue 33 and alpha 44.
            // Four different bytes reveal swapped channels, or an alpha taken from the front as in
            // Qt's own #AARRGGBB form.
            if (returnsColor(kind))
                QCOMPARE(found->color(), QColor(0x11, 0x22, 0x33, 0x44));
            // Radicale's calendar was made for events and todos; Xandikos' default takes every component.
            const DavCollection::ContentTypes expected = kind == DavServerProcess::Radicale
                ? DavCollection::Events | DavCollection::Todos
                : DavCollection::Events | DavCollection::Todos | DavCollection::Journal
                    | DavCollection::FreeBusy;
            QCOMPARE(found->contentTypes(), expected);
        } else {
            QCOMPARE(found->contentTypes(), DavCollection::ContentTypes(DavCollection::Contacts));
        }
        // Only collections of the dialect asked for.
        for (const DavCollection &collection : collections) {
            QCOMPARE(bool(collection.contentTypes() & DavCollection::Contacts), !calDav);
        }
    }

    // Radicale refuses a wrong password on the lookup and on the fallback listing.
    void wrongPassword()
    {
        DavServerProcess *process = server(DavServerProcess::Radicale);
        if (!process) {
            QSKIP("server not installed");
        }
        QUrl url = process->rootUrl();
        url.setPassword(u"wr0ng-pa55"_s);
        auto job = std::make_unique<Quenor::DavCollectionsFetchJob>(DavUrl(url, Quenor::CalDav));
        // run() is true here although the job fails, since it only reports that the result came.
        QVERIFY(run(job.get()));
        QCOMPARE(job->error(), int(Quenor::ErrRequest));
        QCOMPARE(job->latestResponseCode(), 401);
        // A failed discovery hands out no collections, and the line after checks that its error
        // text does not repeat the password.
        QVERIFY(job->collections().isEmpty());
        QVERIFY(!job->errorText().contains(u"wr0ng-pa55"_s));
    }

    void multiFetchBothProtocols_data() { addServerRows(); }

    void multiFetchBothProtocols()
    {
        QFETCH(int, kind);
        DavServerProcess *process = server(kind);
        if (!process) {
            QSKIP("server not installed");
        }
        // The same root URL is given twice, once for each protocol, so a single job has to bring
        // the calendar and the address book together in one list.
        auto job = std::make_unique<Quenor::DavCollectionsMultiFetchJob>(QList<DavUrl> {
            DavUrl(process->rootUrl(), Quenor::CalDav), DavUrl(process->rootUrl(), Quenor::CardDav) });
        QSignalSpy discovered(job.get(), &Quenor::DavCollectionsMultiFetchJob::collectionDiscovered);
        QVERIFY(run(job.get()));
        QVERIFY2(job->error() == 0, qPrintable(job->errorText()));

        const QList<DavCollection> collections = job->collections();
        const DavCollection *calendar = findCollection(collections, process->calendarUrl());
        const DavCollection *contacts = findCollection(collections, process->addressBookUrl());
        QVERIFY2(calendar && contacts, qPrintable(shown(collections).join(u", "_s)));
        QCOMPARE(calendar->url().protocol(), Quenor::CalDav);
        QCOMPARE(contacts->url().protocol(), Quenor::CardDav);
        // Counted over both protocols: the signals must add up to the merged list.
        QCOMPARE(discovered.count(), collections.size());
    }

    void modifyThenDiscover_data() { addServerRows(); }

    void modifyThenDiscover()
    {
        QFETCH(int, kind);
        DavServerProcess *process = server(kind);
        if (!process) {
            QSKIP("server not installed");
        }
        const QUrl calendarUrl = process->calendarUrl();
        auto modify = std::make_unique<Quenor::DavCollectionModifyJob>(DavUrl(calendarUrl, Quenor::CalDav));
        // The dash and the accented letters check that the name survives the request body, the
        // server's storage and the later discovery unchanged.
        modify->setProperty(u"displayname"_s, u"Renamed – Ünïcode"_s, u"DAV:"_s);
        // Alpha comes last: 00, 80 and FF are red, green and blue, and the final FF is full
        // opacity. That equals the QColor(0x00, 0x80, 0xFF) expected below, whose alpha defaults
        // to opaque.
        modify->setProperty(u"calendar-color"_s, u"#0080FFFF"_s, u"http://apple.com/ns/ical/"_s);
        QVERIFY(run(modify.get()));
        QVERIFY2(modify->error() == 0, qPrintable(modify->errorText()));

        // A new discovery reads the values back from the server, so the test does not rely on what
        // the modify job says about itself.
        auto fetch
            = std::make_unique<Quenor::DavCollectionsFetchJob>(DavUrl(process->rootUrl(), Quenor::CalDav));
        QVERIFY(run(fetch.get()));
        QVERIFY2(fetch->error() == 0, qPrintable(fetch->errorText()));
        const DavCollection *found = findCollection(fetch->collections(), calendarUrl);
        QVERIFY(found);
        QCOMPARE(found->displayName(), u"Renamed – Ünïcode"_s);
        if (returnsColor(kind))
            QCOMPARE(found->color(), QColor(0x00, 0x80, 0xFF));

        // Removing the colour: the next discovery finds none. Xandikos 0.2.8
        // fails on removing calendar-color with a 500, which the job reports.
        auto remove = std::make_unique<Quenor::DavCollectionModifyJob>(DavUrl(calendarUrl, Quenor::CalDav));
        remove->removeProperty(u"calendar-color"_s, u"http://apple.com/ns/ical/"_s);
        QVERIFY(run(remove.get()));
        // The removal failed on this server, so there is no missing colour to look for and the
        // test ends here.
        if (kind == DavServerProcess::Xandikos) {
            QCOMPARE(remove->error(), int(Quenor::ErrCollectionModify));
            QCOMPARE(remove->latestResponseCode(), 500);
            return;
        }
        QVERIFY2(remove->error() == 0, qPrintable(remove->errorText()));
        auto again
            = std::make_unique<Quenor::DavCollectionsFetchJob>(DavUrl(process->rootUrl(), Quenor::CalDav));
        QVERIFY(run(again.get()));
        found = findCollection(again->collections(), calendarUrl);
        QVERIFY(found);
        // An invalid QColor stands for a collection without a colour.
        QVERIFY(!found->color().isValid());
    }

    // Neither server searches principals: Radicale names its principal
    // collection and answers the search with an empty multistatus; Xandikos
    // names no principal collection at all. Both end without error and
    // without results.
    void principalSearch_data() { addServerRows(false); }

    void principalSearch()
    {
        QFETCH(int, kind);
        DavServerProcess *process = server(kind);
        if (!process) {
            QSKIP("server not installed");
        }
        // Searches for the server's own user by display name; fetchProperty() adds the property
        // the answer should carry for each match.
        auto job = std::make_unique<Quenor::DavPrincipalSearchJob>(DavUrl(process->rootUrl(), Quenor::CalDav),
            Quenor::DavPrincipalSearchJob::DisplayName, process->user());
        job->fetchProperty(u"displayname"_s);
        QVERIFY(run(job.get()));
        QVERIFY2(job->error() == 0, qPrintable(job->errorText()));
        QVERIFY(job->results().isEmpty());
    }
};

// Runs on a QCoreApplication, so no display is needed; QColor is a plain value type and works
// without a GUI application.
QTEST_GUILESS_MAIN(TestCollectionsInterop)
#include "tst_collectionsinterop.moc"
