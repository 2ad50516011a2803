// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Orvel/orveljob.h>

#include <QByteArray>
#include <QEvent>
#include <QFlags>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

/*
 * The transfer layer: HTTP and WebDAV requests over QNetworkAccessManager.
 *
 * Every request is a job that starts by itself once control returns to the
 * event loop, and runs exactly once even if start() is called as well. The
 * HTTP request is built only then, so metadata added right after creation
 * reaches the wire.
 *
 * Request metadata understood (addMetaData):
 *   "customHTTPHeader"    header lines joined by "\r\n", sent as they are; a
 *                         line that is not a valid "Name: value" (a value
 *                         with CR, LF, NUL or another control) ends the
 *                         request with InvalidHeader before anything is sent
 *   "UserAgent"           the User-Agent header (default userAgent())
 *   "cookies" = "none"    no cookie is sent or stored
 *   "no-auth-prompt"      never ask anybody for credentials; they come from
 *                         the URL's user information
 *   "PropagateHttpHeader" = "true": the response header lines are reported
 *                         as "HTTP-Headers", "Name: value" joined by "\n"
 * Response metadata (queryMetaData), filled whenever the server answered:
 *   "responsecode"  the HTTP status as decimal text
 *   "content-type"  the Content-Type header
 *   "HTTP-Headers"  see above
 *
 * Credentials (RFC 7235) go only to the scheme, host and port of the URL
 * they came with (and its https form on the same host). Over https, Basic is
 * sent with the first request; over http only in answer to a challenge (or
 * to an answer a caller found anonymous, see rememberCredentialsWanted()). The
 * scheme a server asked for (Basic, or Digest with qop=auth and nc counting,
 * RFC 7616) is remembered per origin and account, so later requests send
 * it at once; a wrong password ends with the 401, a stale nonce is retried.
 * Bearer tokens (RFC 6750) set with setBearerToken() follow the same origin
 * rule and are preferred where the server offers Bearer.
 *
 * GET, PUT and DELETE answered 4xx or 5xx end with an error code; PROPFIND,
 * REPORT, PROPPATCH, MKCOL, MKCALENDAR and POST end without transfer error
 * for any HTTP status, the caller judges "responsecode" (errorText() then holds
 * the status, the reason phrase and the first line of a text body). 503 and 429 are retried
 * after their Retry-After (at most three times, each wait capped). Redirects
 * are followed (at most 10 times, never from https to http) unless
 * setRedirectionHandlingEnabled(false), which ends the request with the 3xx
 * status and headers. TLS certificates are verified unless
 * setPeerVerificationEnabled(false). No error text or log line carries a
 * password or a token.
 *
 * Limits: an answer larger than the size limit ends with AnswerTooLarge; a
 * request that moves less than 1 KiB in an inactivity timeout window ends
 * with TimedOut; one that lasts longer than its deadline (off by default)
 * with TimeLimitExceeded.
 *
 * Authentication and cookie state is kept per set of credentials, so one
 * account's requests never borrow another's (nor an anonymous request any).
 * Error texts are details for buildErrorString(): the host name for
 * connection failures, the URL without user information for HTTP failures,
 * each optionally followed by "\n" and a detail (the certificate problems,
 * the seconds waited, the server's reason).
 */
namespace OrvelIO {

// Transfer error codes, as error() reports them.
enum TransferError {
    NoError = 0,
    // 101-109: the connection
    UnknownHost = 101, // the host name does not resolve
    CannotConnect = 102, // refused, unreachable
    ConnectionBroken = 103, // closed before a complete answer
    TimedOut = 104, // no traffic for the inactivity timeout
    TlsFailure = 105, // handshake or certificate verification failed
    ProxyFailure = 106,
    TimeLimitExceeded = 107, // the request's deadline passed
    NetworkUnreachable = 108, // no route, network down
    TlsRefused = 109, // the server ended the TLS handshake (a client certificate it wants, say)
    // 110-119: the server's answer to an HTTP request
    AccessDenied = 110, // 401, 403, 407
    DoesNotExist = 111, // 404, 410
    Conflict = 112, // 409, 412
    ServerError = 113, // 5xx
    HttpError = 114, // any other 4xx
    RedirectRefused = 115, // loop, too many, https to http, no Location
    AnswerTooLarge = 116, // more than the size limit
    TokenRefused = 117, // 401 to a bearer token, and to the fresh one if there was one
    // 120-129: the request itself
    Cancelled = 120, // killed
    UnsupportedProtocol = 121, // not http or https
    MalformedUrl = 122,
    InternalError = 123,
    InvalidHeader = 124, // a header line or value with CR, LF, NUL or another control
    // A GET answered 204 No Content: there is no body to hand out. (A DELETE
    // answered 204 ends without error; callers treat 160 on a DELETE as
    // success all the same.)
    NoContent = 160,
    // A failure none of the codes above describes (an answer that is not
    // valid HTTP, an unexpected network error); the error text is then a
    // complete, translated sentence of its own, shown verbatim.
    WorkerDefined = 163,
};

enum JobFlag {
    DefaultFlags = 0,
    HideProgressInfo = 1,
};
Q_DECLARE_FLAGS(JobFlags, JobFlag)

enum LoadType {
    Reload = 0,
    NoReload = 1,
};

// Transfer-wide settings, for the calling thread's requests.
// Inactivity timeout of every request: no progress in either direction for
// this long ends the request with TimedOut (the answer's header block counts
// once it is complete). Default 60 s; zero or less waits for ever.
ORVEL_EXPORT void setDefaultTimeout(std::chrono::milliseconds timeout);
ORVEL_EXPORT std::chrono::milliseconds defaultTimeout();
// Largest answer body a request accepts (default 256 MiB); zero or less:
// no limit.
ORVEL_EXPORT void setDefaultMaximumAnswerSize(qint64 bytes);
ORVEL_EXPORT qint64 defaultMaximumAnswerSize();
// Total time a request may take, redirects and retries included; zero or
// less (the default): no deadline.
ORVEL_EXPORT void setDefaultDeadline(std::chrono::milliseconds deadline);
ORVEL_EXPORT std::chrono::milliseconds defaultDeadline();
// Longest wait for one Retry-After of a 503 or 429 (default 60 s); longer
// waits are cut to this.
ORVEL_EXPORT void setMaximumRetryWait(std::chrono::milliseconds wait);
ORVEL_EXPORT std::chrono::milliseconds maximumRetryWait();
// Called whenever a request waits before a retry (URL without user
// information, the wait); empty: nobody is told.
using RetryNotifier = std::function<void(const QUrl &url, std::chrono::milliseconds wait)>;
ORVEL_EXPORT void setRetryNotifier(const RetryNotifier &notifier);
// How many answers with 503 or 429 the origin (scheme, host, port) of `url`
// gave requests of the calling thread so far, retried or not: a caller that
// keeps several requests in flight there sends fewer once it grows. `wait`,
// if given, receives how long the latest Retry-After among them still asks
// to wait (zero when none does).
ORVEL_EXPORT quint64 overloadAnswers(const QUrl &url, std::chrono::milliseconds *wait = nullptr);
// "Quenor/<version> (Qt <version>)", sent unless "UserAgent" says otherwise.
ORVEL_EXPORT QByteArray userAgent();
// Extra certificate authorities trusted besides the system's.
ORVEL_EXPORT void addCaCertificates(const QList<QSslCertificate> &certificates);
// The client certificate offered to TLS servers that ask for one: `chain`
// starts with the certificate of `key`, followed by intermediates to send
// along. An empty chain: none.
ORVEL_EXPORT void setClientCertificate(const QList<QSslCertificate> &chain, const QSslKey &key);
// Whether `key` is the private key of `certificate`: a TLS client context is
// set up with both against a loopback listener (nothing leaves the host).
// False with the TLS library's reason otherwise.
ORVEL_EXPORT bool isKeyOfCertificate(const QSslCertificate &certificate, const QSslKey &key, QString *reason);
// Server certificates are verified (the default); false accepts any
// certificate, which lets anybody on the path read and change the traffic.
ORVEL_EXPORT void setPeerVerificationEnabled(bool enabled);

// Bearer tokens (RFC 6750) for the origin of `origin` (scheme, host, port;
// and its https form on the same host, as for passwords). The token goes to
// a request only where the request's own URL may send credentials, so never
// over a redirect from or to another origin. Over https it goes with the
// first request; over http only once the origin answered with a Bearer
// challenge. Where the server refuses the token (401), `refresh`, if set, is
// asked for a fresh one: a request tries one fresh token at most, and ends
// with TokenRefused when that is refused too or none comes. A 401 that asks
// for Basic or Digest only is answered with the URL's password, if it has
// one, else ends with TokenRefused at once. A later
// registration for the same origin replaces the earlier one.
using TokenRefresher = std::function<QByteArray()>;
ORVEL_EXPORT void setBearerToken(
    const QUrl &origin, const QByteArray &token, const TokenRefresher &refresh = {});
// Forgets every token of the calling thread.
ORVEL_EXPORT void clearBearerTokens();

// What Job::errorBody() keeps of a failed answer: enough for any error
// document, and a huge error page costs no more.
constexpr qsizetype errorBodyLimit = 64 * 1024;

// An answer from `answeredBy` to a request for `url` (whose user information
// holds the credentials) took the request as anonymous although no challenge
// came: a WebDAV server naming DAV:unauthenticated as the current user
// (RFC 5397, 3) instead of answering 401. The transfer layer cannot read
// that from an answer; its callers tell it here. The origin of `answeredBy`
// is then remembered, for the calling thread, as wanting the credentials, as
// after a Basic challenge: later requests to it carry them at once (Basic, or
// the scheme it asked for before; a bearer token where one is set). Returns
// whether requests for `url` to that origin now carry credentials: false
// without a user name or token, and for an origin the credentials may not go
// to. A request that went without them (SimpleJob::sentCredentials()) may
// then be sent again.
ORVEL_EXPORT bool rememberCredentialsWanted(const QUrl &url, const QUrl &answeredBy);

// What the calling thread learnt of the origins that asked for the
// credentials of `credentials` (its user information): by origin
// ("scheme://host:port", lower case), the scheme each asked for, "basic" or
// "digest" (an answer found anonymous counts as "basic"). No secret: a
// caller may keep it between processes and hand it to
// restoreCredentialSchemes(), so that the next process need not wait for a
// challenge again.
ORVEL_EXPORT QMap<QString, QString> credentialSchemes(const QUrl &credentials);
// Takes up what credentialSchemes() gave in an earlier process: requests of
// the calling thread with the credentials of `credentials` to an origin that
// asked for Basic carry them from the first request on, over plain http too.
// An origin that asked for Digest still waits for its challenge (an answer
// needs a fresh nonce of the server). Origins the credentials may not go to
// (see the origin rule above), unknown schemes, and origins this process
// learnt of already are left as they are.
ORVEL_EXPORT void restoreCredentialSchemes(const QUrl &credentials, const QMap<QString, QString> &schemes);

// A translated sentence for a transfer error code and its error text.
ORVEL_EXPORT QString buildErrorString(int errorCode, const QString &errorText);

class JobPrivate;

class ORVEL_EXPORT Job : public OrvelJob
{
    Q_OBJECT
public:
    ~Job() override;

    void addMetaData(const QString &key, const QString &value);
    QString queryMetaData(const QString &key) const;
    // The metadata set by the caller.
    QMap<QString, QString> outgoingMetaData() const;
    // The metadata the answer filled.
    QMap<QString, QString> metaData() const;

    // Inactivity timeout of this request; defaultTimeout() unless set.
    void setTimeout(std::chrono::milliseconds timeout);
    // Size limit of this request's answer; defaultMaximumAnswerSize() unless set.
    void setMaximumAnswerSize(qint64 bytes);
    // Deadline of this request; defaultDeadline() unless set.
    void setDeadline(std::chrono::milliseconds deadline);

    // The body of an answer with an HTTP status of 400 or more, as decoded:
    // what the server said about the failure (a DAV:error document, a line
    // of text, an error page). Only its first errorBodyLimit bytes are kept;
    // empty for any other answer. Tokens and the URL's password are masked
    // as "***" where the server quotes them.
    QByteArray errorBody() const;

    void start() override;

protected:
    explicit Job(JobPrivate &dd);
    bool doKill() override;
    bool event(QEvent *event) override;
    std::unique_ptr<JobPrivate> const d_ptr;

private:
    static QEvent::Type startEvent();
    Q_DECLARE_PRIVATE(Job)
};

class ORVEL_EXPORT SimpleJob : public Job
{
    Q_OBJECT
public:
    ~SimpleJob() override;

    // The URL of the request, with user information, as given; a followed
    // redirect does not change it.
    QUrl url() const;
    // The URL the answer came from: url() after the redirects followed,
    // without user information. Empty before the request was sent.
    QUrl finalUrl() const;
    // Whether the request last sent (the one finalUrl() answered) carried
    // credentials: a password, a token or the caller's Authorization header.
    bool sentCredentials() const;

    void setRedirectionHandlingEnabled(bool enabled);
    bool isRedirectionHandlingEnabled() const;

protected:
    explicit SimpleJob(JobPrivate &dd);
};

class ORVEL_EXPORT DeleteJob : public SimpleJob
{
    Q_OBJECT
public:
    ~DeleteJob() override;

private:
    friend ORVEL_EXPORT DeleteJob *del(const QUrl &url, JobFlags flags);
    explicit DeleteJob(JobPrivate &dd);
};

class ORVEL_EXPORT StoredTransferJob : public SimpleJob
{
    Q_OBJECT
public:
    ~StoredTransferJob() override;

    // The body of the answer.
    QByteArray data() const;

private:
    friend ORVEL_EXPORT StoredTransferJob *storedGet(const QUrl &url, LoadType reload, JobFlags flags);
    friend ORVEL_EXPORT StoredTransferJob *storedPut(
        const QByteArray &data, const QUrl &url, int permissions, JobFlags flags);
    explicit StoredTransferJob(JobPrivate &dd);
};

class ORVEL_EXPORT DavJob : public SimpleJob
{
    Q_OBJECT
public:
    ~DavJob() override;

    // The body of the answer.
    QByteArray responseData() const;

    // Hands the body of a successful (2xx) answer to `consumer` chunk by
    // chunk as it arrives, instead of collecting it for responseData(),
    // which then stays empty; bodies of other answers (errors, redirects)
    // are collected as before. Set it before control returns to the event
    // loop.
    void setBodyConsumer(std::function<void(const QByteArray &chunk)> consumer);

private:
    friend ORVEL_EXPORT DavJob *davPropFind(
        const QUrl &url, const QString &body, const QString &depth, JobFlags flags);
    friend ORVEL_EXPORT DavJob *davReport(
        const QUrl &url, const QString &body, const QString &depth, JobFlags flags);
    friend ORVEL_EXPORT DavJob *davPropPatch(const QUrl &url, const QString &body, JobFlags flags);
    friend ORVEL_EXPORT DavJob *davMkCol(const QUrl &url, const QString &body, JobFlags flags);
    friend ORVEL_EXPORT DavJob *davMkCalendar(const QUrl &url, const QString &body, JobFlags flags);
    friend ORVEL_EXPORT DavJob *davPost(const QUrl &url, const QByteArray &body, JobFlags flags);
    explicit DavJob(JobPrivate &dd);
};

ORVEL_EXPORT DeleteJob *del(const QUrl &url, JobFlags flags = DefaultFlags);
ORVEL_EXPORT StoredTransferJob *storedGet(
    const QUrl &url, LoadType reload = Reload, JobFlags flags = DefaultFlags);
ORVEL_EXPORT StoredTransferJob *storedPut(
    const QByteArray &data, const QUrl &url, int permissions, JobFlags flags = DefaultFlags);
// Depth is sent as the Depth header; the body as text/xml; charset=utf-8.
ORVEL_EXPORT DavJob *davPropFind(
    const QUrl &url, const QString &body, const QString &depth, JobFlags flags = DefaultFlags);
ORVEL_EXPORT DavJob *davReport(
    const QUrl &url, const QString &body, const QString &depth, JobFlags flags = DefaultFlags);
ORVEL_EXPORT DavJob *davPropPatch(const QUrl &url, const QString &body, JobFlags flags = DefaultFlags);
// RFC 4918, 9.3 (an empty body: a plain MKCOL, sent without Content-Type) and
// RFC 5689 (an XML body: extended MKCOL).
ORVEL_EXPORT DavJob *davMkCol(const QUrl &url, const QString &body, JobFlags flags = DefaultFlags);
// RFC 4791, 5.3.1; the body may be empty.
ORVEL_EXPORT DavJob *davMkCalendar(const QUrl &url, const QString &body, JobFlags flags = DefaultFlags);
// A POST of `body`, typed text/xml unless "customHTTPHeader" names another
// Content-Type (a scheduling outbox takes text/calendar, RFC 6638, 5.1).
ORVEL_EXPORT DavJob *davPost(const QUrl &url, const QByteArray &body, JobFlags flags = DefaultFlags);

} // namespace OrvelIO

Q_DECLARE_OPERATORS_FOR_FLAGS(OrvelIO::JobFlags)
