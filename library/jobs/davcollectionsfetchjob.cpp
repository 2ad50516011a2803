#include <Quenor/davcollectionsfetchjob.h>
#include <Quenor/davprincipalhomesetsfetchjob.h>

#include "dialects/davnamespaces_p.h"
#include "dialects/davprotocolbase_p.h"
#include "dialects/xmlanswerparser_p.h"
#include "dialects/xmlhelpers_p.h"
#include "framework/davjobbase_p.h"
#include "framework/davprotocolregistry_p.h"
#include "framework/davrequestfactory_p.h"
#include "jobs/davpropstat_p.h"
#include "jobs/davurlresolution_p.h"
#include "values/davlogging_p.h"

#include <Orvel/orvelio.h>

#include <QColor>
#include <QDomDocument>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {
const QString davNs = u"DAV:"_s;

// Apple writes calendar colours as #RRGGBBAA; QColor reads eight digits as #AARRGGBB.
QColor colorFromText(const QString &text)
{
    if (!QColor::isValidColorName(text)) {
        return QColor();
    }
    if (text.size() == 9 && text.startsWith(u'#')) {
        return QColor::fromString(QString(u'#' + text.mid(7, 2) + text.mid(1, 6)));
    }
    return QColor::fromString(text);
}
} // namespace

class DavCollectionsFetchJobPrivate : public DavJobBasePrivate
{
public:
    void askCollections(const QUrl &url);
    void handleHomeSets(DavPrincipalHomeSetsFetchJob *job);
    void handleCollections(OrvelJob *job);
    void readResponse(const QDomElement &response, const QUrl &requestUrl);
    void finishRequest();

    DavUrl url;
    QList<DavCollection> collections;
    int outstandingRequests = 0;
    const DavProtocolBase *protocol = nullptr;
    Error homeSetFailure; // a home set that could not be asked

    Q_DECLARE_PUBLIC(DavCollectionsFetchJob)
};

void DavCollectionsFetchJobPrivate::askCollections(const QUrl &requestUrl)
{
    Q_Q(DavCollectionsFetchJob);
    ++outstandingRequests;
    QString body;
    {
        const BuilderPtr builder = protocol->collectionQueryBuilder();
        body = builder->buildDocument().toString(1);
    }
    OrvelIO::DavJob *request = createPropFindRequest(requestUrl, body, u"1"_s);
    QObject::connect(request, &OrvelJob::result, q, [this](OrvelJob *job) {
        handleCollections(job);
    });
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
}

void DavCollectionsFetchJobPrivate::handleHomeSets(DavPrincipalHomeSetsFetchJob *job)
{
    if (job->error()) {
        if (job->canRetryLater()) {
            qCDebug(QUENOR_LOG) << "Home-set lookup failed, listing below" << url.toDisplayString()
                                << "instead:" << job->errorText();
            homeSetFailure = job->davError();
            askCollections(url.url());
            return;
        }
        setDavError(job->davError());
        // Discovery reports every answer it cannot read with one number.
        if (job->error() == ErrAnswerUnreadable) {
            setError(ErrCollectionFetch);
        }
        setErrorTextFromDavError();
        emitResult();
        return;
    }

    const QStringList homeSets = job->homeSets();
    qCDebug(QUENOR_LOG) << "Found" << homeSets.size() << "homesets";
    QStringList shown;
    shown.reserve(homeSets.size());
    for (const QString &href : homeSets) {
        shown << QUrl(href, QUrl::TolerantMode).toDisplayString(QUrl::RemoveUserInfo);
    }
    qCDebug(QUENOR_LOG) << shown;

    if (homeSets.isEmpty()) {
        askCollections(url.url());
        return;
    }
    const QUrl configured = url.url();
    for (const QString &href : homeSets) {
        QUrl homeSetUrl = urlFromHref(configured, href);
        putCredentials(homeSetUrl, configured);
        askCollections(homeSetUrl);
    }
}

void DavCollectionsFetchJobPrivate::handleCollections(OrvelJob *job)
{
    auto *request = qobject_cast<OrvelIO::DavJob *>(job);
    const int responseCode = responseCodeOf(request);
    if (isFailedRequest(request, responseCode)) {
        if (request && request->url() != url.url()) {
            // A home set failed: the configured URL may still list collections.
            homeSetFailure = Error(ErrRequest, responseCode, request->errorText(), request->error());
            askCollections(url.url());
            --outstandingRequests;
            return;
        }
        recordTransferFailure(ErrRequest, responseCode, request);
        finishRequest();
        return;
    }

    QDomDocument document;
    const bool parsed = parseXmlAnswer(request->responseData(), document);
    if (!parsed || document.documentElement().tagName().compare("multistatus"_L1, Qt::CaseInsensitive) != 0) {
        setError(ErrCollectionFetch);
        setErrorTextFromDavError();
        finishRequest();
        return;
    }
    if (q_ptr->error()) {
        finishRequest();
        return;
    }

    const QUrl requestUrl = request->url();
    for (QDomElement response = firstChildNS(document.documentElement(), davNs, u"response"_s);
         !response.isNull(); response = nextSiblingNS(response, davNs, u"response"_s)) {
        readResponse(response, requestUrl);
    }
    finishRequest();
}

void DavCollectionsFetchJobPrivate::readResponse(const QDomElement &response, const QUrl &requestUrl)
{
    Q_Q(DavCollectionsFetchJob);

    const QDomElement propstat = lastSuccessfulPropstat(response);
    if (propstat.isNull()) {
        return;
    }

    const QDomElement hrefElement = firstChildNS(response, davNs, u"href"_s);
    if (hrefElement.isNull()) {
        return;
    }
    QString href = hrefElement.text().trimmed();
    if (!href.endsWith(u'/')) {
        href.append(u'/');
    }

    QUrl location = urlFromHref(requestUrl, href);
    const QString locationShown = location.toDisplayString();
    for (const DavCollection &known : std::as_const(collections)) {
        if (known.url().toDisplayString() == locationShown) {
            return;
        }
    }

    const QDomElement prop = firstChildNS(propstat, davNs, u"prop"_s);
    if (!protocol->isCollection(prop)) {
        return;
    }

    const QString displayName = firstChildNS(prop, davNs, u"displayname"_s).text();
    const QString ctag = firstChildNS(prop, CalendarServerNs::uri, CalendarServerNs::getctag).text();
    const QDomElement colorElement = firstChildNS(prop, ICalNs::uri, ICalNs::calendarColor);
    const QColor color = colorElement.isNull() ? QColor() : colorFromText(colorElement.text());
    const DavCollection::ContentTypes contentTypes = protocol->readContentTypes(propstat);

    QUrl collectionUrl = location;
    putCredentials(collectionUrl, url.url());
    DavCollection collection(DavUrl(collectionUrl, url.protocol()), displayName, contentTypes);
    collection.setCTag(ctag);
    if (color.isValid()) {
        collection.setColor(color);
    }

    const QDomElement privilegeSet = firstChildNS(prop, davNs, u"current-user-privilege-set"_s);
    const Privileges privileges = privilegeSet.isNull() ? Privileges(All) : privilegesFromSet(privilegeSet);
    collection.setPrivileges(privileges);
    qCDebug(QUENOR_LOG) << locationShown << "PRIVS: " << privileges;

    collections.append(collection);
    Q_EMIT q->collectionDiscovered(url.protocol(), locationShown, url.toDisplayString());
}

void DavCollectionsFetchJobPrivate::finishRequest()
{
    if (--outstandingRequests == 0) {
        // What the fallback found is kept, but the discovery is not complete:
        // a caller must not take collections it did not see for deleted.
        if (!q_ptr->error() && homeSetFailure.errorNumber() != NoError) {
            setDavError(homeSetFailure);
            setErrorTextFromDavError();
        }
        emitResult();
    }
}

DavCollectionsFetchJob::DavCollectionsFetchJob(const DavUrl &url, QObject *parent)
    : DavJobBase(new DavCollectionsFetchJobPrivate, parent)
{
    // The signal carries a Protocol; queued connections need it registered by name.
    qRegisterMetaType<Quenor::Protocol>("Quenor::Protocol");
    Q_D(DavCollectionsFetchJob);
    d->url = url;
}

void DavCollectionsFetchJob::start()
{
    Q_D(DavCollectionsFetchJob);
    d->protocol = protocolFor(d->url.protocol());
    if (!d->protocol) {
        // A protocol number from a stream may lie outside the enumeration.
        d->setError(ErrCollectionFetch);
        d->setErrorTextFromDavError();
        d->emitResult();
        return;
    }

    if (d->protocol->supportsPrincipalDiscovery()) {
        auto *job = new DavPrincipalHomeSetsFetchJob(d->url);
        connect(job, &OrvelJob::result, this, [d, job]() {
            d->handleHomeSets(job);
        });
        job->start();
        return;
    }
    d->askCollections(d->url.url());
}

QList<DavCollection> DavCollectionsFetchJob::collections() const
{
    Q_D(const DavCollectionsFetchJob);
    return d->collections;
}

DavUrl DavCollectionsFetchJob::davUrl() const
{
    Q_D(const DavCollectionsFetchJob);
    return d->url;
}

} // namespace Quenor
