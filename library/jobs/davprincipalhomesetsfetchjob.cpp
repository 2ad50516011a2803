#include <Quenor/davprincipalhomesetsfetchjob.h>
#include <Quenor/protocolinfo.h>

#include "dialects/xmlanswerparser_p.h"
#include "dialects/xmlhelpers_p.h"
#include "framework/davjobbase_p.h"
#include "framework/davrequestfactory_p.h"
#include "jobs/davpropstat_p.h"
#include "jobs/davurlresolution_p.h"
#include "values/davlogging_p.h"

#include <Orvel/orvelio.h>

#include <QDomDocument>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {
const QString davNs = u"DAV:"_s;
// A server that keeps naming principals instead of home sets is not followed forever.
constexpr int maxPrincipalHops = 8;
} // namespace

class DavPrincipalHomeSetsFetchJobPrivate : public DavJobBasePrivate
{
public:
    void sendRequest(bool homeSetOnly);
    void handleAnswer(OrvelJob *job);

    DavUrl url;
    QStringList homeSets;
    int principalHops = 0;
    bool askedHomeSetOnly = false;
    bool resentWithCredentials = false;

    Q_DECLARE_PUBLIC(DavPrincipalHomeSetsFetchJob)
};

// <propfind xmlns="DAV:"><prop><C:calendar-home-set/>
//   <current-user-principal/><principal-URL/></prop></propfind>   (RFC 4791, 6.2.1; RFC 5397, 3)
void DavPrincipalHomeSetsFetchJobPrivate::sendRequest(bool homeSetOnly)
{
    Q_Q(DavPrincipalHomeSetsFetchJob);
    const Protocol protocol = url.protocol();
    askedHomeSetOnly = homeSetOnly;

    QDomDocument document;
    QDomElement propfind = document.createElementNS(davNs, u"propfind"_s);
    document.appendChild(propfind);
    QDomElement prop = document.createElementNS(davNs, u"prop"_s);
    propfind.appendChild(prop);
    prop.appendChild(document.createElementNS(
        ProtocolInfo::principalHomeSetNS(protocol), ProtocolInfo::principalHomeSet(protocol)));
    if (!homeSetOnly) {
        prop.appendChild(document.createElementNS(davNs, u"current-user-principal"_s));
        prop.appendChild(document.createElementNS(davNs, u"principal-URL"_s));
    }

    OrvelIO::DavJob *request = track(createPropFindRequest(url.url(), document.toString(1), u"0"_s));
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
    QObject::connect(request, &OrvelJob::result, q, [this](OrvelJob *job) {
        handleAnswer(job);
    });
}

void DavPrincipalHomeSetsFetchJobPrivate::handleAnswer(OrvelJob *job)
{
    auto *request = qobject_cast<OrvelIO::DavJob *>(job);
    const int responseCode = responseCodeOf(request);
    if (isFailedRequest(request, responseCode)) {
        recordTransferFailure(ErrRequest, responseCode, request);
        emitResult();
        return;
    }

    QDomDocument document;
    // Taken for an answer without home sets, an unreadable one would send
    // discovery to the wrong place and report what it finds there as complete.
    if (!readMultistatus(request, request->responseData(), document)) {
        recordUnreadableAnswer(responseCode);
        emitResult();
        return;
    }

    // A server that takes a request without credentials as anonymous rather
    // than asking for them (401) says so here; that is its challenge, taken
    // up once.
    if (!resentWithCredentials && !request->sentCredentials() && namesUnauthenticated(document)
        && OrvelIO::rememberCredentialsWanted(request->url(), request->finalUrl())) {
        qCDebug(QUENOR_LOG) << "anonymous answer from" << url.toDisplayString()
                            << "; asking with credentials";
        resentWithCredentials = true;
        sendRequest(askedHomeSetOnly);
        return;
    }

    const QString homeSetNs = ProtocolInfo::principalHomeSetNS(url.protocol());
    const QString homeSetName = ProtocolInfo::principalHomeSet(url.protocol());
    QString principalHref;

    for (QDomElement response = firstChildNS(document.documentElement(), davNs, u"response"_s);
         !response.isNull(); response = nextSiblingNS(response, davNs, u"response"_s)) {
        const QDomElement propstat = lastSuccessfulPropstat(response);
        if (propstat.isNull()) {
            continue;
        }

        const QDomElement prop = firstChildNS(propstat, davNs, u"prop"_s);
        const QDomElement homeSet = firstChildNS(prop, homeSetNs, homeSetName);
        if (!homeSet.isNull()) {
            for (QDomElement href = firstChildNS(homeSet, davNs, u"href"_s); !href.isNull();
                 href = nextSiblingNS(href, davNs, u"href"_s)) {
                const QString text = href.text();
                if (!homeSets.contains(text)) {
                    homeSets.append(text);
                }
            }
            continue;
        }

        QDomElement principal = firstChildNS(prop, davNs, u"current-user-principal"_s);
        if (principal.isNull()) {
            principal = firstChildNS(prop, davNs, u"principal-URL"_s);
        }
        const QDomElement href = firstChildNS(principal, davNs, u"href"_s);
        if (!href.isNull()) {
            principalHref = href.text();
        }
    }

    if (!homeSets.isEmpty() || principalHref.isEmpty()) {
        emitResult();
        return;
    }

    if (principalHops >= maxPrincipalHops) {
        qCWarning(QUENOR_LOG) << "Gave up looking for home sets after following" << principalHops
                              << "principals; the last one was" << url.toDisplayString();
        emitResult();
        return;
    }
    ++principalHops;

    const QUrl configured = url.url();
    QUrl next = urlFromHref(configured, principalHref);
    putCredentials(next, configured);
    url.setUrl(next);
    sendRequest(true);
}

DavPrincipalHomeSetsFetchJob::DavPrincipalHomeSetsFetchJob(const DavUrl &url, QObject *parent)
    : DavJobBase(new DavPrincipalHomeSetsFetchJobPrivate, parent)
{
    Q_D(DavPrincipalHomeSetsFetchJob);
    d->url = url;
}

void DavPrincipalHomeSetsFetchJob::start()
{
    Q_D(DavPrincipalHomeSetsFetchJob);
    // GroupDAV (and any unknown protocol) has no home-set property to ask for.
    if (ProtocolInfo::principalHomeSet(d->url.protocol()).isEmpty()) {
        d->emitResultLater();
        return;
    }
    d->sendRequest(false);
}

QStringList DavPrincipalHomeSetsFetchJob::homeSets() const
{
    Q_D(const DavPrincipalHomeSetsFetchJob);
    return d->homeSets;
}

} // namespace Quenor
