/*
 * Finds where a DAV service lives and who the user is there, by asking for the
 * current-user-principal with a PROPFIND. start() picks the first target: the well-known URI when
 * the URL names just a server, otherwise the URL itself. Each answer goes to handleAnswer(), which
 * either ends the job or asks again, falling back from the well-known URI to the given URL or
 * repeating a request with credentials. The job ends with a context URL and perhaps a principal
 * URL, or with an error.
 */
#include <Quenor/davservicediscoveryjob.h>

#include "dialects/davnamespaces_p.h"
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

// RFC 6764, 5: one well-known URI per service.
QString wellKnownPath(Protocol protocol)
{
    switch (protocol) {
    case CalDav:
        return u"/.well-known/caldav"_s;
    case CardDav:
        return u"/.well-known/carddav"_s;
    case GroupDav:
        break;
    }
    return QString();
}

bool namesServerRoot(const QUrl &url)
{
    // A path such as "/dav/" or any query means the caller already points at something particular,
    // and the well-known URI would lose it.
    const QString path = url.path();
    return (path.isEmpty() || path == "/"_L1) && !url.hasQuery();
}

// What ends a well-known request without sending the job to the URL as
// given: a connection that failed would fail there too, and a cancelled
// request is over.
bool endsDiscovery(int transferError)
{
    // NoError stands for a failure known only by its HTTP status, such as a 404. That and a
    // refused redirect still leave the given URL worth asking.
    return transferError != OrvelIO::NoError && transferError != OrvelIO::RedirectRefused;
}

} // namespace

// Holds what must outlast a single request: the URL as given, the results, and whether the one
// repeat with credentials has been used up.
class DavServiceDiscoveryJobPrivate : public DavJobBasePrivate
{
public:
    enum class Step { WellKnown, GivenUrl };

    void ask(Step step, const QUrl &target);
    void handleAnswer(Step step, OrvelIO::DavJob *request);
    // The principal href of a readable answer; empty when it names none.
    static QString principalHref(const QDomDocument &document);
    void recordElsewhere(const QUrl &where);

    DavUrl url;
    // Set on success, and also with ErrServiceElsewhere, where it tells the caller which place
    // answered. In that case it carries no credentials from the given URL.
    DavUrl contextUrl;
    DavUrl principalUrl;
    bool usedWellKnown = false;
    // Never reset, so the repeat happens once per job and not once per step; without it a server
    // that keeps answering anonymously would be asked forever.
    bool resentWithCredentials = false;

    Q_DECLARE_PUBLIC(DavServiceDiscoveryJob)
};

// <propfind xmlns="DAV:"><prop><current-user-principal/></prop></propfind>   (RFC 5397, 3)
void DavServiceDiscoveryJobPrivate::ask(Step step, const QUrl &target)
{
    // The step travels with the request's own handler rather than in a member, so an answer is
    // judged by the step that asked for it.
    Q_Q(DavServiceDiscoveryJob);
    QDomDocument document;
    QDomElement propfind = document.createElementNS(DavNs::uri, u"propfind"_s);
    document.appendChild(propfind);
    QDomElement prop = document.createElementNS(DavNs::uri, u"prop"_s);
    propfind.appendChild(prop);
    prop.appendChild(document.createElementNS(DavNs::uri, u"current-user-principal"_s));

    OrvelIO::DavJob *request = track(createPropFindRequest(target, document.toString(1), u"0"_s));
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
    QObject::connect(request, &OrvelJob::result, q, [this, step](OrvelJob *job) {
        handleAnswer(step, qobject_cast<OrvelIO::DavJob *>(job));
    });
}

QString DavServiceDiscoveryJobPrivate::principalHref(const QDomDocument &document)
{
    // The loop does not stop at a match: with several responses that name a principal, the last
    // one wins.
    QString found;
    for (QDomElement response = firstChildNS(document.documentElement(), DavNs::uri, u"response"_s);
         !response.isNull(); response = nextSiblingNS(response, DavNs::uri, u"response"_s)) {
        const QDomElement propstat = lastSuccessfulPropstat(response);
        const QDomElement prop = firstChildNS(propstat, DavNs::uri, u"prop"_s);
        const QDomElement principal = firstChildNS(prop, DavNs::uri, u"current-user-principal"_s);
        // RFC 5397, 3: DAV:unauthenticated instead of an href names nobody.
        const QString href = firstChildNS(principal, DavNs::uri, u"href"_s).text().trimmed();
        if (!href.isEmpty()) {
            found = href;
        }
    }
    return found;
}

void DavServiceDiscoveryJobPrivate::recordElsewhere(const QUrl &where)
{
    // The code is cleared even after a 401, so the failure reads as a service found elsewhere and
    // not as a wrong password. User info is removed because the URL ends up in an error text.
    setLatestResponseCode(0);
    setError(ErrServiceElsewhere);
    setInternalErrorText(where.toDisplayString(QUrl::RemoveUserInfo));
    setJobErrorCode(0);
    setErrorTextFromDavError();
}

// The order of the checks matters. Failures come first, then the repeat with credentials, then the
// fallback to the given URL, and only an answer that passes them all sets the results. Every
// branch either ends the job or sends exactly one new request.
void DavServiceDiscoveryJobPrivate::handleAnswer(Step step, OrvelIO::DavJob *request)
{
    const QUrl given = url.url();
    const int responseCode = responseCodeOf(request);
    const QUrl answered = request ? request->finalUrl() : QUrl();
    // A final URL that differs only by a trailing slash is no redirect: "/dav" answered as "/dav/"
    // counts as the same place.
    const bool redirected = request && !answered.isEmpty()
        && answered.adjusted(QUrl::StripTrailingSlash)
            != request->url().adjusted(QUrl::RemoveUserInfo | QUrl::StripTrailingSlash);
    // The transfer layer sent no credentials past the origin they belong to.
    const bool withheld
        = !given.userName().isEmpty() && !answered.isEmpty() && !mayCarryCredentials(given, answered);

    // The code after the failure branches uses `request` unchecked, so it relies on
    // isFailedRequest() to count a null one as failed.
    const bool failed = isFailedRequest(request, responseCode);
    const bool refused = responseCode == 401 || responseCode == 407;
    // The refusal comes from a host that never saw the credentials, so it says nothing about them.
    if (failed && withheld && refused) {
        recordElsewhere(answered);
        contextUrl = DavUrl(answered, url.protocol());
        emitResult();
        return;
    }
    // A 404 at the well-known URI leads on to the given URL. A 401 or 407 does not: the service is
    // there and wants other credentials, so it is reported as the failure.
    if (step == Step::WellKnown && failed && !refused && !(request && endsDiscovery(request->error()))) {
        qCDebug(QUENOR_LOG) << "no well-known URI at" << url.toDisplayString() << responseCode
                            << (request ? request->errorText() : QString());
        ask(Step::GivenUrl, given);
        return;
    }
    if (failed) {
        recordTransferFailure(ErrRequest, responseCode, request);
        emitResult();
        return;
    }

    QDomDocument document;
    const bool readable = readMultistatus(request, request->responseData(), document);
    const QString href = readable ? principalHref(document) : QString();
    // DAV:unauthenticated instead of a 401 from a server that does not
    // challenge: asked again, once, with the credentials.
    if (href.isEmpty() && !resentWithCredentials && !request->sentCredentials()
        && namesUnauthenticated(document) && OrvelIO::rememberCredentialsWanted(request->url(), answered)) {
        qCDebug(QUENOR_LOG) << "anonymous answer from" << answered.toDisplayString(QUrl::RemoveUserInfo)
                            << "; asking with credentials";
        // Set before asking, and the same step is kept, so a repeated well-known request can still
        // fall back to the given URL and still counts as well-known when it succeeds.
        resentWithCredentials = true;
        ask(step, request->url());
        return;
    }
    // A redirect without a principal is accepted, since the place it led to is itself the finding;
    // without either, the well-known URI has told nothing.
    if (step == Step::WellKnown && (!readable || (href.isEmpty() && !redirected))) {
        // A page the web server shows for any path, or a DAV server that
        // neither redirects nor knows a principal there.
        qCDebug(QUENOR_LOG) << "the well-known URI of" << url.toDisplayString()
                            << "names no service; asking the URL itself";
        ask(Step::GivenUrl, given);
        return;
    }
    if (!readable) {
        recordUnreadableAnswer(responseCode);
        emitResult();
        return;
    }
    if (href.isEmpty() && withheld) {
        // Nobody is logged in over there: the service cannot be used with
        // what the caller gave.
        recordElsewhere(answered);
        contextUrl = DavUrl(answered, url.protocol());
        emitResult();
        return;
    }

    // The context is where the answer came from after redirects. Should the transfer layer name no
    // final URL, the given one serves instead.
    QUrl context = answered.isEmpty() ? given.adjusted(QUrl::RemoveUserInfo) : answered;
    putCredentials(context, given);
    contextUrl = DavUrl(context, url.protocol());
    usedWellKnown = step == Step::WellKnown;
    // An answer without a principal is still a success: principalUrl stays empty and the context
    // can be used.
    if (!href.isEmpty()) {
        // The href may be a bare path such as "/principals/ann/", so it is resolved against the
        // context and not against the URL the caller gave.
        QUrl principal = urlFromHref(context, href);
        putCredentials(principal, given);
        principalUrl = DavUrl(principal, url.protocol());
    }
    qCDebug(QUENOR_LOG) << "service context" << contextUrl.toDisplayString() << "principal"
                        << principalUrl.toDisplayString();
    emitResult();
}

DavServiceDiscoveryJob::DavServiceDiscoveryJob(const DavUrl &url, QObject *parent)
    : DavJobBase(new DavServiceDiscoveryJobPrivate, parent)
{
    Q_D(DavServiceDiscoveryJob);
    d->url = url;
}

void DavServiceDiscoveryJob::start()
{
    Q_D(DavServiceDiscoveryJob);
    const QUrl given = d->url.url();
    const QString wellKnown = wellKnownPath(d->url.protocol());
    // GroupDAV has no well-known URI, so the given URL is the answer and no request is sent. The
    // result is emitted later, giving the caller time to connect after start().
    if (d->url.protocol() == GroupDav) {
        d->contextUrl = d->url;
        d->emitResultLater();
        return;
    }
    if (wellKnown.isEmpty() || !namesServerRoot(given)) {
        d->ask(DavServiceDiscoveryJobPrivate::Step::GivenUrl, given);
        return;
    }
    // Only the path is replaced: scheme, host, port and user info stay as given, and
    // namesServerRoot() has ruled out a query that would be carried along.
    QUrl target = given;
    target.setPath(wellKnown);
    d->ask(DavServiceDiscoveryJobPrivate::Step::WellKnown, target);
}

DavUrl DavServiceDiscoveryJob::contextUrl() const
{
    Q_D(const DavServiceDiscoveryJob);
    return d->contextUrl;
}

DavUrl DavServiceDiscoveryJob::principalUrl() const
{
    Q_D(const DavServiceDiscoveryJob);
    return d->principalUrl;
}

bool DavServiceDiscoveryJob::usedWellKnown() const
{
    Q_D(const DavServiceDiscoveryJob);
    return d->usedWellKnown;
}

} // namespace Quenor
