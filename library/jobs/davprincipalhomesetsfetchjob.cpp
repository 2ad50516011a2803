// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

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

#include <optional>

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
    // The protocols asked for, the URL's own first.
    QList<Protocol> wanted() const;
    QStringList &homeSetsOf(Protocol protocol)
    {
        return protocol == url.protocol() ? homeSets : alsoHomeSets;
    }

    DavUrl url;
    QStringList homeSets;
    // A second protocol's home sets, asked in the same requests.
    std::optional<Protocol> alsoProtocol;
    QStringList alsoHomeSets;
    // Those a principal's answer still has to name.
    QList<Protocol> asked;
    int principalHops = 0;
    bool askedHomeSetOnly = false;
    bool resentWithCredentials = false;

    Q_DECLARE_PUBLIC(DavPrincipalHomeSetsFetchJob)
};

QList<Protocol> DavPrincipalHomeSetsFetchJobPrivate::wanted() const
{
    QList<Protocol> protocols { url.protocol() };
    if (alsoProtocol && *alsoProtocol != url.protocol()
        && !ProtocolInfo::principalHomeSet(*alsoProtocol).isEmpty()) {
        protocols.append(*alsoProtocol);
    }
    return protocols;
}

// <propfind xmlns="DAV:"><prop><C:calendar-home-set/>
//   <current-user-principal/><principal-URL/></prop></propfind>   (RFC 4791, 6.2.1; RFC 5397, 3)
// With a second protocol its home set follows the first one's
// (RFC 6352, 7.1.1): one request for both.
void DavPrincipalHomeSetsFetchJobPrivate::sendRequest(bool homeSetOnly)
{
    Q_Q(DavPrincipalHomeSetsFetchJob);
    askedHomeSetOnly = homeSetOnly;

    QDomDocument document;
    QDomElement propfind = document.createElementNS(davNs, u"propfind"_s);
    document.appendChild(propfind);
    QDomElement prop = document.createElementNS(davNs, u"prop"_s);
    propfind.appendChild(prop);
    for (const Protocol protocol : std::as_const(asked)) {
        prop.appendChild(document.createElementNS(
            ProtocolInfo::principalHomeSetNS(protocol), ProtocolInfo::principalHomeSet(protocol)));
    }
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

    QString principalHref;
    QList<Protocol> settled;

    for (QDomElement response = firstChildNS(document.documentElement(), davNs, u"response"_s);
         !response.isNull(); response = nextSiblingNS(response, davNs, u"response"_s)) {
        const QDomElement propstat = lastSuccessfulPropstat(response);
        if (propstat.isNull()) {
            continue;
        }

        const QDomElement prop = firstChildNS(propstat, davNs, u"prop"_s);
        // The principal counts only where a home set asked for is missing.
        bool missing = false;
        for (const Protocol protocol : std::as_const(asked)) {
            const QDomElement homeSet = firstChildNS(
                prop, ProtocolInfo::principalHomeSetNS(protocol), ProtocolInfo::principalHomeSet(protocol));
            if (homeSet.isNull()) {
                missing = true;
                continue;
            }
            // Present, if empty: the server's answer for this protocol.
            settled.append(protocol);
            QStringList &found = homeSetsOf(protocol);
            for (QDomElement href = firstChildNS(homeSet, davNs, u"href"_s); !href.isNull();
                 href = nextSiblingNS(href, davNs, u"href"_s)) {
                const QString text = href.text();
                if (!found.contains(text)) {
                    found.append(text);
                }
            }
        }
        if (!missing) {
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

    // The principal is asked only for what is still unknown.
    asked.removeIf([&settled](Protocol protocol) {
        return settled.contains(protocol);
    });
    if (asked.isEmpty() || principalHref.isEmpty()) {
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
    // A principal that names itself was just asked for these home sets.
    static constexpr auto plain = QUrl::RemoveUserInfo | QUrl::StripTrailingSlash;
    if (next.adjusted(plain) == configured.adjusted(plain)) {
        emitResult();
        return;
    }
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
    d->asked = d->wanted();
    d->sendRequest(false);
}

void DavPrincipalHomeSetsFetchJob::setAlsoProtocol(Protocol protocol)
{
    Q_D(DavPrincipalHomeSetsFetchJob);
    d->alsoProtocol = protocol;
}

QStringList DavPrincipalHomeSetsFetchJob::homeSets(Protocol protocol) const
{
    Q_D(const DavPrincipalHomeSetsFetchJob);
    if (protocol == d->url.protocol()) {
        return d->homeSets;
    }
    return d->alsoProtocol == protocol ? d->alsoHomeSets : QStringList();
}

QStringList DavPrincipalHomeSetsFetchJob::homeSets() const
{
    Q_D(const DavPrincipalHomeSetsFetchJob);
    return d->homeSets;
}

} // namespace Quenor
