#include "jobcatalog.h"

#include <Quenor/davcollectioncreatejob.h>
#include <Quenor/davcollectiondeletejob.h>
#include <Quenor/davcollectionmodifyjob.h>
#include <Quenor/davcollectionsfetchjob.h>
#include <Quenor/davcollectionsmultifetchjob.h>
#include <Quenor/davfreebusyjob.h>
#include <Quenor/davitemcreatejob.h>
#include <Quenor/davitemdeletejob.h>
#include <Quenor/davitemfetchjob.h>
#include <Quenor/davitemmodifyjob.h>
#include <Quenor/davitemsfetchjob.h>
#include <Quenor/davitemslistjob.h>
#include <Quenor/davprincipalhomesetsfetchjob.h>
#include <Quenor/davprincipalsearchjob.h>
#include <Quenor/davservicediscoveryjob.h>
#include <Quenor/etagcache.h>

#include <QTimeZone>

using namespace Qt::StringLiterals;
using namespace Quenor;

namespace QuenorTest {

namespace {

// Replaces the whole path but keeps scheme, user information, host and port, so jobs get their
// credentials from `base`. A `base` ending in / with the path /dav/cal/ gives /dav/cal/ on the
// same server, not a path appended to the old one.
QUrl below(const QUrl &base, const QString &path)
{
    QUrl url = base;
    url.setPath(path);
    return url;
}

// Only the prefixes d and c are declared here, so fragments passed in must use these two. They are
// inserted as they are and must be well-formed XML.
CannedResponse dav(const QByteArray &responses)
{
    return CannedResponse::multistatus(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">"
        + responses + "</d:multistatus>");
}

// One response with a single propstat of status 200. Neither argument is escaped, so text with &
// or < has to be escaped by the caller.
QByteArray ok(const QByteArray &href, const QByteArray &props)
{
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

CannedResponse plain(int status, const QByteArray &body = QByteArray(), const HeaderList &headers = {})
{
    CannedResponse response;
    response.status = status;
    response.body = body;
    response.headers = headers;
    return response;
}

// Holds no & or <, which lets the multiget answer embed it in XML without escaping.
const QByteArray calendarData = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";

// The ETag differs from the "e1" of existingItem(), so an item read back from the server can be
// told from the one the job was given. Content-Type has to stay the first header: the fault suite
// takes the first header's value as the type when it pads this answer.
CannedResponse itemGet()
{
    return plain(
        200, calendarData, { { "Content-Type", "text/calendar; charset=utf-8" }, { "ETag", "\"e2\"" } });
}

// Gives four texts per item in a fixed order, empty ones included. The URL goes in display form
// because its full form carries the credentials that a scan of these texts looks for.
QStringList itemTexts(const DavItem &item)
{
    return { item.url().toDisplayString(), item.etag(), item.contentType(), QString::fromUtf8(item.data()) };
}

QStringList collectionTexts(const QList<DavCollection> &collections)
{
    QStringList texts;
    for (const DavCollection &collection : collections) {
        texts << collection.url().toDisplayString() << collection.displayName() << collection.CTag();
    }
    return texts;
}

// Home-set PROPFIND or collection listing, told apart by the body.
CannedResponse discoveryAnswer(const RecordedRequest &request)
{
    // A request that asks for the home set is sent on to /dav/home/; one whose body lacks that
    // name gets the listing with the calendar "Work". The target is ignored, so the answer is the
    // same for any start URL.
    if (request.body.contains("calendar-home-set")) {
        return dav(ok("/dav/", "<c:calendar-home-set><d:href>/dav/home/</d:href></c:calendar-home-set>"));
    }
    return dav(ok("/dav/home/work/",
        "<d:displayname>Work</d:displayname><d:resourcetype><d:collection/><c:calendar/></d:resourcetype>"
        "<c:supported-calendar-component-set><c:comp "
        "name=\"VEVENT\"/></c:supported-calendar-component-set>"));
}

// The quotes are part of the ETag, as HTTP writes it. The item stands for one the server already
// has; the create recipe has to clear the ETag first.
DavItem existingItem(const QUrl &base)
{
    return DavItem(
        DavUrl(below(base, u"/dav/cal/a.ics"_s), CalDav), u"text/calendar"_s, calendarData, u"\"e1\""_s);
}

QList<JobRecipe> makeRecipes()
{
    QList<JobRecipe> recipes;

    recipes.append({ u"collection delete"_s,
        [](const QUrl &base) -> OrvelJob * {
            return new DavCollectionDeleteJob(DavUrl(below(base, u"/dav/cal/"_s), CalDav));
        },
        ErrCollectionDelete, NoError,
        [](const RecordedRequest &) {
            return plain(204);
        },
        [](OrvelJob *) {
            return QStringList();
        } });

    recipes.append({ u"home sets"_s,
        [](const QUrl &base) -> OrvelJob * {
            return new DavPrincipalHomeSetsFetchJob(DavUrl(below(base, u"/dav/"_s), CalDav));
        },
        ErrRequest, ErrAnswerUnreadable,
        [](const RecordedRequest &) {
            return dav(ok("/dav/", "<c:calendar-home-set><d:href>/dav/home/</d:href></c:calendar-home-set>"));
        },
        [](OrvelJob *job) {
            return static_cast<DavPrincipalHomeSetsFetchJob *>(job)->homeSets();
        } });

    recipes.append({ u"service discovery"_s,
        [](const QUrl &base) -> OrvelJob * {
            return new DavServiceDiscoveryJob(DavUrl(below(base, u"/dav/"_s), CalDav));
        },
        ErrRequest, ErrAnswerUnreadable,
        [](const RecordedRequest &) {
            return dav(
                ok("/dav/", "<d:current-user-principal><d:href>/dav/p/</d:href></d:current-user-principal>"));
        },
        [](OrvelJob *job) {
            auto *discovery = static_cast<DavServiceDiscoveryJob *>(job);
            return QStringList { discovery->contextUrl().toDisplayString(),
                discovery->principalUrl().toDisplayString() };
        } });

    recipes.append({ u"collections"_s,
        [](const QUrl &base) -> OrvelJob * {
            return new DavCollectionsFetchJob(DavUrl(below(base, u"/dav/"_s), CalDav));
        },
        ErrRequest, ErrCollectionFetch, discoveryAnswer,
        [](OrvelJob *job) {
            return collectionTexts(static_cast<DavCollectionsFetchJob *>(job)->collections());
        } });

    recipes.append({ u"collections of several URLs"_s,
        [](const QUrl &base) -> OrvelJob * {
            return new DavCollectionsMultiFetchJob(
                { DavUrl(below(base, u"/dav/"_s), CalDav), DavUrl(below(base, u"/dav/other/"_s), CalDav) });
        },
        ErrRequest, ErrCollectionFetch, discoveryAnswer,
        [](OrvelJob *job) {
            return collectionTexts(static_cast<DavCollectionsMultiFetchJob *>(job)->collections());
        } });

    recipes.append({ u"collection modify"_s,
        [](const QUrl &base) -> OrvelJob * {
            auto *job = new DavCollectionModifyJob(DavUrl(below(base, u"/dav/cal/"_s), CalDav));
            job->setCollectionProperty(u"displayname"_s, u"Renamed"_s, u"DAV:"_s);
            return job;
        },
        ErrCollectionModify, ErrAnswerUnreadable,
        [](const RecordedRequest &) {
            return dav(ok("/dav/cal/", "<d:displayname/>"));
        },
        [](OrvelJob *) {
            return QStringList();
        } });

    recipes.append({ u"collection create"_s,
        [](const QUrl &base) -> OrvelJob * {
            auto *job = new DavCollectionCreateJob(DavUrl(below(base, u"/dav/new/"_s), CalDav));
            job->setDisplayName(u"New"_s);
            return job;
        },
        // A 2xx answer to MKCALENDAR means created, whatever its body holds.
        ErrCollectionCreate, NoError,
        [](const RecordedRequest &) {
            return plain(201);
        },
        [](OrvelJob *) {
            return QStringList();
        } });

    recipes.append({ u"free busy"_s,
        [](const QUrl &base) -> OrvelJob * {
            return new DavFreeBusyJob(DavUrl(below(base, u"/dav/cal/"_s), CalDav),
                QDateTime(QDate(2026, 1, 5), QTime(8, 0), QTimeZone::utc()),
                QDateTime(QDate(2026, 1, 5), QTime(18, 0), QTimeZone::utc()));
        },
        // Anything but a VFREEBUSY is no free-busy answer.
        ErrFreeBusy, ErrFreeBusyNotSupported,
        [](const RecordedRequest &) {
            return plain(200,
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VFREEBUSY\r\n"
                "FREEBUSY:20260105T090000Z/20260105T100000Z\r\nEND:VFREEBUSY\r\nEND:VCALENDAR\r\n",
                { { "Content-Type", "text/calendar" } });
        },
        [](OrvelJob *job) {
            QStringList texts;
            for (const DavFreeBusyJob::Period &period : static_cast<DavFreeBusyJob *>(job)->busyPeriods()) {
                texts << period.start.toString(Qt::ISODate) << period.end.toString(Qt::ISODate);
            }
            return texts;
        } });

    recipes.append({ u"principal search"_s,
        [](const QUrl &base) -> OrvelJob * {
            auto *job = new DavPrincipalSearchJob(
                DavUrl(below(base, u"/dav/"_s), CalDav), DavPrincipalSearchJob::DisplayName, u"Ali"_s);
            job->fetchProperty(u"displayname"_s);
            return job;
        },
        ErrRequest, ErrAnswerUnreadable,
        [](const RecordedRequest &request) {
            if (request.method == "PROPFIND") {
                return dav(ok("/dav/",
                    "<d:principal-collection-set><d:href>/dav/principals/</d:href>"
                    "</d:principal-collection-set>"));
            }
            return dav(ok("/dav/principals/alice/", "<d:displayname>Alice</d:displayname>"));
        },
        [](OrvelJob *job) {
            QStringList texts;
            const auto results = static_cast<DavPrincipalSearchJob *>(job)->results();
            for (const auto &property : results) {
                texts << property.value;
            }
            return texts;
        } });

    recipes.append({ u"items list"_s,
        [](const QUrl &base) -> OrvelJob * {
            auto cache = std::make_shared<EtagCache>();
            return new DavItemsListJob(DavUrl(below(base, u"/dav/cal/"_s), CalDav), cache);
        },
        ErrRequest, ErrAnswerUnreadable,
        [](const RecordedRequest &) {
            return dav(ok("/dav/cal/a.ics", "<d:getetag>\"e1\"</d:getetag>"));
        },
        [](OrvelJob *job) {
            QStringList texts;
            const auto items = static_cast<DavItemsListJob *>(job)->items();
            for (const DavItem &item : items) {
                texts << itemTexts(item);
            }
            return texts + static_cast<DavItemsListJob *>(job)->deletedItems();
        } });

    recipes.append({ u"items multiget"_s,
        [](const QUrl &base) -> OrvelJob * {
            return new DavItemsFetchJob(DavUrl(below(base, u"/dav/cal/"_s), CalDav), { u"/dav/cal/a.ics"_s });
        },
        ErrRequest, ErrAnswerUnreadable,
        [](const RecordedRequest &) {
            return dav(ok("/dav/cal/a.ics",
                "<d:getetag>\"e1\"</d:getetag><c:calendar-data>" + calendarData + "</c:calendar-data>"));
        },
        [](OrvelJob *job) {
            QStringList texts;
            const auto items = static_cast<DavItemsFetchJob *>(job)->items();
            for (const DavItem &item : items) {
                texts << itemTexts(item);
            }
            return texts;
        } });

    recipes.append({ u"item fetch"_s,
        [](const QUrl &base) -> OrvelJob * {
            return new DavItemFetchJob(existingItem(base));
        },
        ErrRequest, NoError,
        [](const RecordedRequest &) {
            return itemGet();
        },
        [](OrvelJob *job) {
            return itemTexts(static_cast<DavItemFetchJob *>(job)->item());
        } });

    recipes.append({ u"item create"_s,
        [](const QUrl &base) -> OrvelJob * {
            DavItem item = existingItem(base);
            item.setEtag(QString());
            return new DavItemCreateJob(item);
        },
        ErrItemCreate, NoError,
        [](const RecordedRequest &request) {
            return request.method == "PUT" ? plain(201) : itemGet();
        },
        [](OrvelJob *job) {
            return itemTexts(static_cast<DavItemCreateJob *>(job)->item());
        } });

    recipes.append({ u"item modify"_s,
        [](const QUrl &base) -> OrvelJob * {
            return new DavItemModifyJob(existingItem(base));
        },
        ErrItemModify, NoError,
        [](const RecordedRequest &request) {
            return request.method == "PUT" ? plain(204) : itemGet();
        },
        [](OrvelJob *job) {
            auto *modify = static_cast<DavItemModifyJob *>(job);
            return itemTexts(modify->item()) + itemTexts(modify->freshItem());
        } });

    recipes.append({ u"item delete"_s,
        [](const QUrl &base) -> OrvelJob * {
            return new DavItemDeleteJob(existingItem(base));
        },
        ErrItemDelete, NoError,
        [](const RecordedRequest &) {
            return plain(204);
        },
        [](OrvelJob *job) {
            return itemTexts(static_cast<DavItemDeleteJob *>(job)->freshItem());
        } });

    return recipes;
}

} // namespace

// The list is built on the first call and kept until the program ends. Callers get a copy, which
// is cheap because QList shares its data until one side changes it.
QList<JobRecipe> allJobRecipes()
{
    static const QList<JobRecipe> recipes = makeRecipes();
    return recipes;
}

// The name must match exactly, including case. An unknown name ends the program through qFatal(),
// which does not return, so no value is needed after the loop. The recipe is returned as a copy
// and stays valid after the local list is gone.
JobRecipe jobRecipe(const QString &name)
{
    const QList<JobRecipe> recipes = allJobRecipes();
    for (const JobRecipe &recipe : recipes) {
        if (recipe.name == name) {
            return recipe;
        }
    }
    qFatal("no job recipe named %s", qPrintable(name));
}

// Lets a test send a bad body under a status the job accepts, so that the body and not the status
// decides the outcome.
int successStatusFor(const RecordedRequest &request)
{
    if (request.method == "PROPFIND" || request.method == "REPORT" || request.method == "PROPPATCH") {
        return 207;
    }
    return request.method == "PUT" ? 201 : 200;
}

} // namespace QuenorTest
