#include <Quenor/davitemsfetchjob.h>

#include "dialects/davprotocolbase_p.h"
#include "dialects/xmlhelpers_p.h"
#include "framework/davjobbase_p.h"
#include "framework/davprotocolregistry_p.h"
#include "framework/davrequestfactory_p.h"
#include "jobs/davurlresolution_p.h"

#include <Orvel/orvelio.h>

#include <QDomDocument>
#include <QMap>

using namespace Qt::StringLiterals;

namespace Quenor {

class DavItemsFetchJobPrivate : public DavJobBasePrivate
{
public:
    void multigetFinished(OrvelJob *job);
    void readResponse(
        const QDomElement &response, const QUrl &requestUrl, const DavMultigetProtocol *dialect);

    DavUrl collectionUrl;
    QStringList urls;
    // Keyed by display URL, so lookups need no user information.
    QMap<QString, DavItem> items;
};

static const DavMultigetProtocol *multigetDialect(Protocol protocol)
{
    return dynamic_cast<const DavMultigetProtocol *>(protocolFor(protocol));
}

void DavItemsFetchJobPrivate::readResponse(
    const QDomElement &response, const QUrl &requestUrl, const DavMultigetProtocol *dialect)
{
    const QString davNS = u"DAV:"_s;
    // Only the first propstat counts here.
    const QDomElement propstat = firstChildNS(response, davNS, u"propstat"_s);
    if (propstat.isNull()) {
        return;
    }
    if (!firstChildNS(propstat, davNS, u"status"_s).text().contains("200"_L1)) {
        return;
    }
    const QDomElement prop = firstChildNS(propstat, davNS, u"prop"_s);
    const QDomElement dataElement = firstChildNS(prop, dialect->dataNamespace(), dialect->dataElementName());
    if (dataElement.isNull()) {
        return;
    }
    // All of the element's character data: a parser may hand it over in
    // several text and CDATA pieces.
    const QString data = dataElement.text();
    if (data.isEmpty()) {
        return;
    }

    const QString href = firstChildNS(response, davNS, u"href"_s).text();
    const QUrl location = resolveDavReference(requestUrl, href);
    const DavUrl itemUrl(withCredentialsOf(location, collectionUrl.url()), collectionUrl.protocol());
    const QString etag = firstChildNS(prop, davNS, u"getetag"_s).text();

    // A later response for the same URL replaces the earlier one.
    items.insert(itemUrl.toDisplayString(), DavItem(itemUrl, QString(), data.toUtf8(), etag));
}

void DavItemsFetchJobPrivate::multigetFinished(OrvelJob *job)
{
    const auto *request = qobject_cast<OrvelIO::DavJob *>(job);
    const int responseCode = responseCodeOf(request);
    if (isFailedRequest(request, responseCode)) {
        recordTransferFailure(ErrRequest, responseCode, request);
        emitResult();
        return;
    }

    const DavMultigetProtocol *dialect = multigetDialect(collectionUrl.protocol());
    QDomDocument document;
    if (!readMultistatus(request, request->responseData(), document)) {
        recordUnreadableAnswer(responseCode);
    } else if (dialect) {
        const QString davNS = u"DAV:"_s;
        const QUrl requestUrl = request->url();
        const QDomElement root = document.documentElement();
        for (QDomElement response = firstChildNS(root, davNS, u"response"_s); !response.isNull();
             response = nextSiblingNS(response, davNS, u"response"_s)) {
            readResponse(response, requestUrl, dialect);
        }
    }
    emitResult();
}

DavItemsFetchJob::DavItemsFetchJob(const DavUrl &collectionUrl, const QStringList &urls, QObject *parent)
    : DavJobBase(new DavItemsFetchJobPrivate, parent)
{
    Q_D(DavItemsFetchJob);
    d->collectionUrl = collectionUrl;
    d->urls = urls;
}

DavItemsFetchJob::~DavItemsFetchJob() = default;

void DavItemsFetchJob::start()
{
    Q_D(DavItemsFetchJob);
    const DavMultigetProtocol *dialect = multigetDialect(d->collectionUrl.protocol());
    if (!dialect) {
        d->setError(ErrNoMultiget);
        d->setErrorTextFromDavError();
        d->emitResult();
        return;
    }

    QString body;
    {
        const BuilderPtr builder = dialect->multigetQueryBuilder(d->urls);
        body = builder->buildDocument().toString(1);
    }
    auto *request = createReportRequest(d->collectionUrl.url(), body, u"0"_s);
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
    connect(request, &OrvelJob::result, this, [d](OrvelJob *job) {
        d->multigetFinished(job);
    });
}

QList<DavItem> DavItemsFetchJob::items() const
{
    Q_D(const DavItemsFetchJob);
    return d->items.values();
}

DavItem DavItemsFetchJob::item(const QString &url) const
{
    Q_D(const DavItemsFetchJob);
    return d->items.value(url);
}

} // namespace Quenor
