/*
 * Searches a DAV server for principals whose display name or calendar address matches a text, in
 * two stages. A PROPFIND first asks the given URL which principal collections exist, then one
 * REPORT with the same search body goes to each collection named in the answer. The searches run
 * side by side and share a counter, a success flag and one flat result list; the answer that
 * brings the counter to zero ends the job. The search body is built only once the first answer is
 * in, so the properties to fetch must be registered before then, best before start().
 */
#include <Quenor/davprincipalsearchjob.h>

#include "dialects/xmlhelpers_p.h"
#include "framework/davjobbase_p.h"
#include "framework/davrequestfactory_p.h"
#include "jobs/davpropstat_p.h"
#include "jobs/davurlresolution_p.h"

#include <Orvel/orvelio.h>

#include <QDomDocument>
#include <QPair>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {
const QString davNs = u"DAV:"_s;
const QString caldavNs = u"urn:ietf:params:xml:ns:caldav"_s;

} // namespace

class DavPrincipalSearchJobPrivate : public DavJobBasePrivate
{
public:
    QDomDocument buildSearchBody() const;
    void handlePrincipalCollections(OrvelJob *job);
    void handleSearch(OrvelJob *job);
    void readSearchAnswer(const QDomDocument &document);

    DavUrl url;
    DavPrincipalSearchJob::FilterType filterType = DavPrincipalSearchJob::DisplayName;
    QString filter;
    // Searches sent and not yet answered. Three collections bring it to 3, and the handler that
    // counts it down to 0 emits the result.
    int outstandingSearches = 0;
    // Set by the first search that succeeds and not reset afterwards; from then on a failed search
    // no longer touches the job's error.
    bool searchSucceeded = false;
    QList<QPair<QString, QString>> fetchProperties; // namespace URI, local name
    // One entry per property value, from all collections in the order their answers arrive.
    // Entries carry no mark of the principal they belong to, and repeated values are kept.
    QList<DavPrincipalSearchJob::PrincipalProperty> results;

    Q_DECLARE_PUBLIC(DavPrincipalSearchJob)
};

// <principal-property-search xmlns="DAV:"><property-search><prop><displayname/></prop>
//   <match>filter</match></property-search><prop>...</prop></principal-property-search>   (RFC 3744, 9.4)
QDomDocument DavPrincipalSearchJobPrivate::buildSearchBody() const
{
    QDomDocument document;
    QDomElement search = document.createElementNS(davNs, u"principal-property-search"_s);
    document.appendChild(search);

    QDomElement propertySearch = document.createElementNS(davNs, u"property-search"_s);
    search.appendChild(propertySearch);
    QDomElement searchProp = document.createElementNS(davNs, u"prop"_s);
    propertySearch.appendChild(searchProp);
    switch (filterType) {
    case DavPrincipalSearchJob::DisplayName:
        searchProp.appendChild(document.createElementNS(davNs, u"displayname"_s));
        break;
    case DavPrincipalSearchJob::CalendarUserAddress:
        searchProp.appendChild(document.createElementNS(caldavNs, u"calendar-user-address-set"_s));
        break;
    }
    QDomElement match = document.createElementNS(davNs, u"match"_s);
    propertySearch.appendChild(match);
    // As a text node the filter is escaped when the document is written out: "a&b" is sent as
    // "a&amp;b" and cannot break the XML.
    match.appendChild(document.createTextNode(filter));

    // This second prop, beside property-search rather than in it, names what the server shall
    // return for each match. It has no influence on which principals match.
    QDomElement prop = document.createElementNS(davNs, u"prop"_s);
    search.appendChild(prop);
    for (const auto &[ns, name] : fetchProperties) {
        prop.appendChild(document.createElementNS(ns, name));
    }
    return document;
}

void DavPrincipalSearchJobPrivate::handlePrincipalCollections(OrvelJob *job)
{
    Q_Q(DavPrincipalSearchJob);
    auto *request = qobject_cast<OrvelIO::DavJob *>(job);
    const int responseCode = responseCodeOf(request);
    if (isFailedRequest(request, responseCode)) {
        recordTransferFailure(ErrRequest, responseCode, request);
        emitResult();
        return;
    }

    QDomDocument document;
    if (!readMultistatus(request, request->responseData(), document)) {
        // Taken for an empty answer it would read as "no principals".
        recordUnreadableAnswer(responseCode);
        emitResult();
        return;
    }
    const QDomElement response = firstChildNS(document.documentElement(), davNs, u"response"_s);
    const QDomElement propstat = lastSuccessfulPropstat(response);
    const QDomElement prop = firstChildNS(propstat, davNs, u"prop"_s);
    const QDomElement collectionSet = firstChildNS(prop, davNs, u"principal-collection-set"_s);
    const QDomNodeList hrefs = collectionSet.elementsByTagNameNS(davNs, u"href"_s);
    // Without any collection there is nothing to search: the job ends here with empty results and
    // without an error being set.
    if (hrefs.isEmpty()) {
        emitResult();
        return;
    }

    const QUrl configured = url.url();
    for (int i = 0; i < hrefs.count(); ++i) {
        QUrl collectionUrl = urlFromHref(configured, hrefs.at(i).toElement().text());
        putCredentials(collectionUrl, configured);
        OrvelIO::DavJob *search
            = track(createReportRequest(collectionUrl, buildSearchBody().toString(1), u"0"_s));
        search->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
        QObject::connect(search, &OrvelJob::result, q, [this](OrvelJob *job) {
            handleSearch(job);
        });
        // Counted before the search starts, so that the decrement in handleSearch() has its
        // increment behind it.
        ++outstandingSearches;
        search->start();
    }
}

void DavPrincipalSearchJobPrivate::handleSearch(OrvelJob *job)
{
    auto *request = qobject_cast<OrvelIO::DavJob *>(job);
    if (!request) {
        return;
    }
    // Counted down before the outcome is looked at, so failed and unreadable answers also bring
    // the job closer to its end.
    --outstandingSearches;

    const int responseCode = responseCodeOf(request);
    const bool failed = isFailedRequest(request, responseCode);
    QDomDocument document;
    // Once a search has succeeded, later answers add what they hold whatever
    // their status; none is read that cannot be read as a whole.
    const bool readable
        = (searchSucceeded || !failed) && readMultistatus(request, request->responseData(), document);
    if (!searchSucceeded) {
        // Until one search succeeded, each failure replaces the last. A
        // transfer error is ErrRequest too, with the transfer's code and text
        // as detail, so error() is always one of the library's numbers.
        if (failed) {
            // For example, 503 gives ErrServerUnrecoverable while 404 gives ErrRequest.
            recordTransferFailure(
                responseCode >= 500 && responseCode <= 599 ? ErrServerUnrecoverable : ErrRequest,
                responseCode, request);
        } else if (!readable) {
            // No principals can be told from it, which is no success.
            recordUnreadableAnswer(responseCode);
        } else {
            // Wipes what an earlier failed search recorded, so one success is enough whatever the
            // order: 404, then a good answer, then 503 still ends as NoError.
            setError(NoError);
            setErrorText(QString());
            searchSucceeded = true;
        }
    }
    // Checked again rather than in an else branch, because the block above may just have set the
    // flag, and that first good answer has to be read too.
    if (searchSucceeded && readable) {
        readSearchAnswer(document);
    }

    if (outstandingSearches == 0) {
        emitResult();
    }
}

void DavPrincipalSearchJobPrivate::readSearchAnswer(const QDomDocument &document)
{
    // Every principal that matched has a response of its own (RFC 3744, 9.4).
    for (QDomElement response = firstChildNS(document.documentElement(), davNs, u"response"_s);
         !response.isNull(); response = nextSiblingNS(response, davNs, u"response"_s)) {
        const QDomElement prop = firstChildNS(lastSuccessfulPropstat(response), davNs, u"prop"_s);
        // A response without a successful propstat holding a prop contributes nothing; the
        // remaining responses are still read.
        if (prop.isNull()) {
            continue;
        }
        for (const auto &[ns, name] : std::as_const(fetchProperties)) {
            // Matches at any depth below prop, not just its direct children. A property that is
            // absent adds no entry and one found twice adds two, so the length of the results says
            // nothing about the number of principals.
            const QDomNodeList elements = prop.elementsByTagNameNS(ns, name);
            for (int i = 0; i < elements.count(); ++i) {
                results.append({ ns, name, elements.at(i).toElement().text() });
            }
        }
    }
}

DavPrincipalSearchJob::DavPrincipalSearchJob(
    const DavUrl &url, FilterType type, const QString &filter, QObject *parent)
    : DavJobBase(new DavPrincipalSearchJobPrivate, parent)
{
    Q_D(DavPrincipalSearchJob);
    d->url = url;
    d->filterType = type;
    d->filter = filter;
}

// An empty namespace stands for "DAV:". Note that the arguments come name first, while the stored
// pair has the namespace first. Each call adds to the list, and without any call the results stay
// empty even when principals match.
void DavPrincipalSearchJob::fetchProperty(const QString &name, const QString &ns)
{
    Q_D(DavPrincipalSearchJob);
    d->fetchProperties.append({ ns.isEmpty() ? davNs : ns, name });
}

DavUrl DavPrincipalSearchJob::davUrl() const
{
    Q_D(const DavPrincipalSearchJob);
    return d->url;
}

// <propfind xmlns="DAV:"><prop><principal-collection-set/></prop></propfind>   (RFC 3744, 5.8)
void DavPrincipalSearchJob::start()
{
    Q_D(DavPrincipalSearchJob);
    QDomDocument document;
    QDomElement propfind = document.createElementNS(davNs, u"propfind"_s);
    document.appendChild(propfind);
    QDomElement prop = document.createElementNS(davNs, u"prop"_s);
    propfind.appendChild(prop);
    prop.appendChild(document.createElementNS(davNs, u"principal-collection-set"_s));

    OrvelIO::DavJob *request = d->track(createPropFindRequest(d->url.url(), document.toString(1), u"1"_s));
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
    connect(request, &OrvelJob::result, this, [d](OrvelJob *job) {
        d->handlePrincipalCollections(job);
    });
    request->start();
}

// Grows while answers come in, so it is complete only once the job has emitted its result. Even
// without an error it can lack the principals of a collection whose own search failed.
QList<DavPrincipalSearchJob::PrincipalProperty> DavPrincipalSearchJob::results() const
{
    Q_D(const DavPrincipalSearchJob);
    return d->results;
}

} // namespace Quenor
