// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// One request over QNetworkAccessManager: building the HTTP request at start,
// credentials, redirects, the inactivity timeout and the outcome.
#include "orveliojob_p.h"

#include "orvelauth_p.h"
#include "orvelerrors_p.h"
#include "orvelheaders_p.h"
#include "orvellogging_p.h"
#include "orvelnetwork_p.h"
#include "orvelsettings_p.h"
#include "orveltrace_p.h"

#include <Orvel/orveli18n.h>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

#include <zlib.h>

using namespace Qt::StringLiterals;

namespace OrvelIO {

namespace {

constexpr int maxRedirects = 10;
// What the network thread may read ahead of a streamed answer's consumer
// (see limitReadAhead()); more does not read faster.
constexpr qint64 streamReadAhead = 1024 * 1024;

QByteArray verbOf(JobPrivate::Operation operation)
{
    switch (operation) {
    case JobPrivate::Operation::Delete:
        return "DELETE";
    case JobPrivate::Operation::Get:
        return "GET";
    case JobPrivate::Operation::Put:
        return "PUT";
    case JobPrivate::Operation::PropFind:
        return "PROPFIND";
    case JobPrivate::Operation::Report:
        return "REPORT";
    case JobPrivate::Operation::PropPatch:
        return "PROPPATCH";
    case JobPrivate::Operation::MkCol:
        return "MKCOL";
    case JobPrivate::Operation::MkCalendar:
        return "MKCALENDAR";
    case JobPrivate::Operation::Post:
        return "POST";
    }
    return "GET";
}

bool isHttpScheme(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == "http"_L1 || scheme == "https"_L1;
}

// Managed by QNetworkAccessManager itself; a caller's value would break the
// framing or the gzip handling.
bool isManagedHeader(const QByteArray &name)
{
    static const QByteArrayView managed[]
        = { "Host", "Content-Length", "Transfer-Encoding", "Connection", "Accept-Encoding", "Upgrade" };
    for (const QByteArrayView m : managed) {
        if (name.compare(m, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

QUrl withoutUserInfo(QUrl url)
{
    url.setUserInfo(QString());
    return url;
}

// The server ended the handshake with an alert (RFC 8446, 6.2): no client
// certificate, one it does not accept, no common version or cipher. OpenSSL
// reports an alert that arrives after the client's side of the handshake
// (TLS 1.3) as a read error.
bool isTlsRefusal(QNetworkReply::NetworkError error, const QString &text)
{
    return (error == QNetworkReply::SslHandshakeFailedError || error == QNetworkReply::UnknownNetworkError
               || error == QNetworkReply::RemoteHostClosedError)
        && text.contains("alert"_L1, Qt::CaseInsensitive);
}

} // namespace

JobPrivate::JobPrivate(Operation operation, const QUrl &url, const QByteArray &body, const QString &depth)
    : operation(operation), url(url), body(body), depth(depth)
{ }

struct JobPrivate::Inflater
{
    z_stream stream {};
    bool ended = false; // the compressed stream's end was read
    Inflater() { inflateInit2(&stream, 15 + 32); } // gzip or zlib framing
    ~Inflater() { inflateEnd(&stream); }
};

JobPrivate::~JobPrivate() = default;

bool JobPrivate::isDav() const
{
    return operation == Operation::PropFind || operation == Operation::Report
        || operation == Operation::PropPatch || operation == Operation::MkCol
        || operation == Operation::MkCalendar || operation == Operation::Post;
}

QString JobPrivate::displayUrl() const
{
    return (currentUrl.isEmpty() ? url : currentUrl).toDisplayString(QUrl::RemoveUserInfo);
}

void JobPrivate::begin()
{
    if (!url.isValid() || url.isRelative()) {
        finishLater(MalformedUrl, url.toDisplayString(QUrl::RemoveUserInfo));
        return;
    }
    if (!isHttpScheme(url)) {
        finishLater(UnsupportedProtocol, url.scheme());
        return;
    }
    if (url.host().isEmpty()) {
        finishLater(MalformedUrl, url.toDisplayString(QUrl::RemoveUserInfo));
        return;
    }
    currentUrl = withoutUserInfo(url);
    currentMethod = verbOf(operation);
    currentBody = body;
    visited = { currentUrl.adjusted(QUrl::NormalizePathSegments) };
    const std::chrono::milliseconds limit = deadline.value_or(defaultDeadline());
    if (limit.count() > 0) {
        deadlineTimer.start(limit);
    }
    resetHop();
    sendHop();
}

void JobPrivate::resetHop()
{
    bearerRefreshed = false;
    passwordInstead = false;
    tokenRefused = false;
    challengeAnswered = false;
    staleRetried = false;
    retries = 0;
}

std::chrono::milliseconds JobPrivate::inactivityLimit() const
{
    return timeout.value_or(defaultTimeout());
}

qint64 JobPrivate::answerSizeLimit() const
{
    return maximumAnswerSize.value_or(defaultMaximumAnswerSize());
}

void JobPrivate::sendHop()
{
    Q_Q(Job);
    credentialsAllowed = mayReceiveCredentials(url, currentUrl);
    const bool hasCredentials = credentialsAllowed && !url.userName().isEmpty();
    bearerToken = credentialsAllowed && !passwordInstead ? bearerTokenFor(currentUrl) : QByteArray();
    sentBearer.clear();
    sslErrors.clear();
    data.clear();
    incoming.clear(); // the metadata of an answer before a retry is not this one's
    received = 0;
    wireTaken = 0;
    uploaded = 0;
    windowBytes = 0;
    inflater.reset();
    encodingChecked = false;

    // Nothing goes out when a header would not be what the caller meant: a
    // CR or LF in a value starts a header of its own (RFC 9112, 2.2).
    HeaderLines custom;
    QByteArray offending;
    if (!parseHeaderLines(outgoing.value(u"customHTTPHeader"_s), custom, offending)) {
        finishLater(InvalidHeader, QString::fromUtf8(offending));
        return;
    }
    const QByteArray depthValue = depth.toUtf8();
    const QByteArray agent = outgoing.value(u"UserAgent"_s).toUtf8();
    if (!isFieldValue(depthValue)) {
        finishLater(InvalidHeader, u"Depth"_s);
        return;
    }
    if (!isFieldValue(agent)) {
        finishLater(InvalidHeader, u"User-Agent"_s);
        return;
    }

    QNetworkRequest request(currentUrl);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(0); // the stall check below does this
    if (outgoing.value(u"cookies"_s) == "none"_L1) {
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    }
    if (currentUrl.scheme().compare("https"_L1, Qt::CaseInsensitive) == 0) {
        request.setSslConfiguration(requestSslConfiguration());
    }

    // A plain MKCOL has no body and so no type (RFC 4918, 9.3: a typed
    // body it does not know gets a 415).
    if (isDav() && currentMethod != "GET" && !(operation == Operation::MkCol && currentBody.isEmpty())) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("text/xml; charset=utf-8"));
    }
    // RFC 4918, 10.2: Depth on PROPFIND and REPORT only.
    if ((operation == Operation::PropFind || operation == Operation::Report) && currentMethod != "GET"
        && !depthValue.isEmpty()) {
        request.setRawHeader("Depth", depthValue);
    }
    request.setRawHeader("User-Agent", agent.isEmpty() ? userAgent() : agent);
    // The caller's header lines win over the defaults above; repeated names
    // are joined into one list (RFC 9110, 5.3).
    QList<QByteArray> customNames;
    for (const auto &[name, value] : std::as_const(custom)) {
        if (isManagedHeader(name)) {
            continue;
        }
        if (name.compare("Authorization", Qt::CaseInsensitive) == 0 && !credentialsAllowed) {
            continue;
        }
        bool repeated = false;
        for (const QByteArray &seen : std::as_const(customNames)) {
            repeated = repeated || seen.compare(name, Qt::CaseInsensitive) == 0;
        }
        if (repeated) {
            request.setRawHeader(name, request.rawHeader(name) + ", " + value);
        } else {
            request.setRawHeader(name, value);
            customNames.append(name);
        }
    }
    callerAuthorization = request.hasRawHeader("Authorization");
    if (!callerAuthorization && !bearerToken.isEmpty() && sendsBearerAtOnce(currentUrl)) {
        if (!isBearerToken(bearerToken)) {
            finishLater(InvalidHeader, u"Authorization"_s);
            return;
        }
        sentBearer = bearerToken;
        request.setRawHeader("Authorization", "Bearer " + bearerToken);
    } else if (hasCredentials && !callerAuthorization) {
        const QByteArray authorization = authorizationFor(url, currentUrl, currentMethod);
        if (!authorization.isEmpty()) {
            request.setRawHeader("Authorization", authorization);
        }
    }

    sentAuthorization = request.hasRawHeader("Authorization");

    // Challenges are answered here, not by the manager (whose authenticator
    // answers on a request already given up); it never sees credentials.
    QByteArray identity;
    if (!bearerToken.isEmpty()) {
        identity = bearerIdentity(currentUrl);
    } else if (hasCredentials) {
        identity = credentialIdentity(url);
    }
    QNetworkAccessManager *manager = networkManager(identity);
    // Asked for here, the encoding is left to us (see takeBody()): the
    // request log then knows what came over the wire and what was read.
    request.setRawHeader("Accept-Encoding", "gzip");

    qCDebug(ORVEL_LOG) << currentMethod << displayUrl();
    QNetworkReply *r = nullptr;
    if (currentMethod == "GET") {
        r = manager->get(request);
    } else if (currentMethod == "PUT") {
        r = manager->put(request, currentBody);
    } else if (currentMethod == "DELETE" && currentBody.isEmpty()) {
        r = manager->deleteResource(request);
    } else {
        r = manager->sendCustomRequest(request, currentMethod, currentBody);
    }
    reply = r;
    replyEnded = false;
    trace = traceHop(r, request, currentMethod, currentBody);
    QObject::connect(r, &QNetworkReply::readyRead, q, [this] {
        onReadyRead();
    });
    QObject::connect(r, &QNetworkReply::finished, q, [this] {
        onFinished();
    });
    QObject::connect(r, &QNetworkReply::metaDataChanged, q, [this] {
        onMetaDataChanged();
    });
    // The size limit counts the bytes as they arrive, not as they are
    // taken: a consumer slower than the network would otherwise let the
    // network thread buffer an endless answer without bound.
    QObject::connect(r, &QNetworkReply::downloadProgress, q, [this](qint64 arrived, qint64) {
        Q_Q(Job);
        if (reply && !q->isFinished()) {
            withinSizeLimit(arrived);
        }
    });
    QObject::connect(r, &QNetworkReply::uploadProgress, q, [this](qint64 sent, qint64) {
        traffic(sent - uploaded);
        uploaded = sent;
    });
    QObject::connect(r, &QNetworkReply::sslErrors, q, [this](const QList<QSslError> &errors) {
        sslErrors = errors;
    });
    // The manager may go first (its thread ends); the request must still end.
    QObject::connect(r, &QObject::destroyed, q, [this] {
        Q_Q(Job);
        if (!q->isFinished()) {
            finishLater(Cancelled, currentUrl.host());
        }
    });
    // A timeout of zero or less waits for ever.
    const std::chrono::milliseconds limit = inactivityLimit();
    if (limit.count() > 0) {
        inactivity.start(limit);
    }
    // The manager sends the request from a call it queues behind whatever
    // waits in the event loop (the data of other answers arriving, and all
    // an answer's end sets off); delivered now, it leaves at once.
    QCoreApplication::sendPostedEvents(r, QEvent::MetaCall);
    // Only now: set before the manager has handed the request to its
    // thread, the size would not reach the thread.
    limitReadAhead();
}

void JobPrivate::limitReadAhead()
{
    // A streamed answer is taken as it arrives; a server faster than its
    // consumer would have the network thread read ahead without bound and
    // the answer wait in memory, up to the size limit. Qt's flow control
    // bounds that, for the whole answer: it cannot be turned on once a
    // backlog shows, as Qt hands over what its thread read in batches of
    // tens of MiB while the consumer is busy (with other answers, above
    // all), and bytesAvailable() sees none of it until then.
    if (bodyConsumer && reply) {
        reply->setReadBufferSize(streamReadAhead);
    }
}

void JobPrivate::traffic(qint64 bytes)
{
    windowBytes += qMax<qint64>(bytes, 0);
}

bool JobPrivate::withinSizeLimit(qint64 bytes)
{
    const qint64 limit = answerSizeLimit();
    if (limit <= 0 || bytes <= limit) {
        return true;
    }
    qCDebug(ORVEL_LOG) << "answer larger than" << limit << "bytes:" << displayUrl();
    finish(AnswerTooLarge, withDetail(displayUrl(), QString::number(limit)));
    return false;
}

void JobPrivate::onMetaDataChanged()
{
    Q_Q(Job);
    if (!reply || q->isFinished()) {
        return;
    }
    // A complete header block: the server has stopped thinking, so the
    // stall check starts a fresh window for the body.
    windowBytes = 0;
    if (inactivity.isActive()) {
        inactivity.start();
    }
    // Again, in case the manager handed the request to its thread later
    // than usual (after a proxy lookup, say) and the first was lost.
    limitReadAhead();
    // An announced body over the limit is not downloaded at all.
    bool known = false;
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known) {
        withinSizeLimit(announced);
    }
}

void JobPrivate::onReadyRead()
{
    Q_Q(Job);
    if (!reply || q->isFinished()) {
        return;
    }
    // What has arrived so far, as the progress signal would tell it: that
    // comes at intervals, and not at all while flow control holds the
    // answer back.
    if (!withinSizeLimit(wireTaken + reply->bytesAvailable())) {
        return;
    }
    drainReply();
}

void JobPrivate::drainReply()
{
    if (!bodyConsumer) {
        if (reply) {
            takeBody(reply->readAll());
        }
        return;
    }
    // In slices: the reply may hold megabytes the network thread read ahead,
    // and one readAll() would copy them all at once. 16 KiB ones, as the
    // consumer's stream reader keeps two decoded copies of what it is
    // handed; at most 64 KiB a turn, the rest from the event loop, so that
    // a request made meanwhile is not kept waiting long.
    constexpr qint64 slice = 16 * 1024;
    constexpr qint64 perTurn = 64 * 1024;
    // A turn is counted in the bytes handed on, inflated: a compressed
    // slice can hold many times its size.
    const qint64 before = received;
    while (reply && reply->bytesAvailable() > 0 && received - before < perTurn) {
        takeBody(reply->read(slice));
    }
    if (!reply || reply->bytesAvailable() == 0 || pumpPosted) {
        return;
    }
    Q_Q(Job);
    pumpPosted = true;
    QMetaObject::invokeMethod(
        q,
        [this] {
            Q_Q(Job);
            pumpPosted = false;
            if (!reply || q->isFinished()) {
                return;
            }
            drainReply();
            if (replyEnded && reply && reply->bytesAvailable() == 0) {
                onFinished();
            }
        },
        Qt::QueuedConnection);
}

void JobPrivate::takeBody(const QByteArray &chunk)
{
    Q_Q(Job);
    if (chunk.isEmpty()) {
        return;
    }
    traffic(chunk.size());
    wireTaken += chunk.size();
    traceWire(trace, chunk.size());
    if (!encodingChecked && reply) {
        encodingChecked = true;
        // Every request asked for gzip itself, so Qt leaves the body as it came.
        const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
        if (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate") {
            inflater = std::make_unique<Inflater>();
            traceEncoding(trace, encoding);
        } else if (!encoding.isEmpty() && encoding != "identity") {
            finish(ConnectionBroken, withDetail(currentUrl.host(), QString::fromLatin1(encoding)));
            return;
        }
    }
    if (!inflater) {
        takeDecoded(chunk);
        return;
    }
    // In slices of the size drainReply() reads: one compressed chunk can
    // inflate to many times its size.
    z_stream &z = inflater->stream;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(chunk.constData()));
    z.avail_in = uInt(chunk.size());
    // Until the input is used up and inflate() has nothing left over (a
    // full slice may leave some); bytes after the stream's end are ignored.
    while (!inflater->ended && (z.avail_in > 0 || z.avail_out == 0)) {
        QByteArray out(64 * 1024, Qt::Uninitialized);
        z.next_out = reinterpret_cast<Bytef *>(out.data());
        z.avail_out = uInt(out.size());
        const int rc = ::inflate(&z, Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR) {
            break; // nothing left over: the next chunk goes on
        }
        if (rc != Z_OK && rc != Z_STREAM_END) {
            finish(ConnectionBroken,
                withDetail(currentUrl.host(), QString::fromLatin1(z.msg ? z.msg : "inflate failed")));
            return;
        }
        inflater->ended = rc == Z_STREAM_END;
        out.truncate(out.size() - qsizetype(z.avail_out));
        takeDecoded(out);
        if (q->isFinished()) {
            return;
        }
    }
}

bool JobPrivate::compressedBodyComplete() const
{
    return !inflater || inflater->ended;
}

void JobPrivate::takeDecoded(const QByteArray &chunk)
{
    if (chunk.isEmpty()) {
        return;
    }
    traceDecoded(trace, chunk);
    received += chunk.size();
    if (!withinSizeLimit(received)) {
        return;
    }
    // The status is known once the header block is in, before any body.
    const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    if (bodyConsumer && status >= 200 && status <= 299) {
        bodyConsumer(chunk);
        return;
    }
    // A failed answer is read for its words only; the rest is dropped.
    if (status >= 400) {
        data += chunk.first(qMin(chunk.size(), qMax<qsizetype>(0, errorBodyLimit - data.size())));
        return;
    }
    data += chunk;
}

void JobPrivate::onTimeout()
{
    Q_Q(Job);
    if (q->isFinished() || !reply) {
        return;
    }
    // A server that moves less than 1 KiB in a whole window is dripping,
    // not working; silence counts the same.
    constexpr qint64 stallBytes = 1024;
    if (windowBytes >= stallBytes) {
        windowBytes = 0;
        inactivity.start();
        return;
    }
    qCDebug(ORVEL_LOG) << "less than 1 KiB in" << inactivity.interval() << "ms:" << displayUrl();
    finish(TimedOut, withDetail(currentUrl.host(), QString::number(inactivity.interval() / 1000.0)));
}

void JobPrivate::onDeadline()
{
    Q_Q(Job);
    if (q->isFinished()) {
        return;
    }
    qCDebug(ORVEL_LOG) << "deadline of" << deadlineTimer.interval() << "ms passed:" << displayUrl();
    finish(
        TimeLimitExceeded, withDetail(currentUrl.host(), QString::number(deadlineTimer.interval() / 1000.0)));
}

bool JobPrivate::retryBearer(const QByteArray &wwwAuthenticate)
{
    if (sentBearer.isEmpty()) {
        // Plain http: the token waits for a Bearer challenge.
        if (bearerToken.isEmpty() || !offersScheme(wwwAuthenticate, "bearer")) {
            return false;
        }
        rememberBearerChallenge(currentUrl);
    } else if (!offersScheme(wwwAuthenticate, "bearer")
        && (offersScheme(wwwAuthenticate, "basic") || offersScheme(wwwAuthenticate, "digest"))) {
        // The server wants a password instead; no fresh token would help.
        if (url.userName().isEmpty()) {
            tokenRefused = true;
        } else {
            passwordInstead = true;
            bearerToken.clear();
        }
        return false;
    } else {
        // RFC 6750, 3.1: an expired or revoked token; one fresh one is tried.
        const QByteArray fresh = bearerRefreshed ? QByteArray() : freshBearerToken(currentUrl, sentBearer);
        bearerRefreshed = true;
        if (fresh.isEmpty()) {
            tokenRefused = true;
            return false;
        }
        qCDebug(ORVEL_LOG) << "the token was refused, trying a fresh one for" << displayUrl();
    }
    dropReply();
    retryTimer.start(0);
    return true;
}

bool JobPrivate::retryAuthentication(int status)
{
    if (status != 401 || callerAuthorization || !credentialsAllowed) {
        return false;
    }
    const QByteArray wwwAuthenticate = reply->rawHeader("WWW-Authenticate");
    if (retryBearer(wwwAuthenticate)) {
        return true;
    }
    if (tokenRefused || url.userName().isEmpty()) {
        return false;
    }
    // RFC 7235, 4.1: the challenges of the 401.
    if (!takeChallenge(url, currentUrl, wwwAuthenticate, challengeAnswered, staleRetried)) {
        return false;
    }
    challengeAnswered = true;
    qCDebug(ORVEL_LOG) << "answering the challenge of" << displayUrl();
    dropReply();
    // Once the finished reply has given its connection back, so the answer
    // goes on the same, kept-alive connection.
    retryTimer.start(0);
    return true;
}

bool JobPrivate::retryAfterOverload(int status)
{
    constexpr int maxRetries = 3;
    if ((status != 503 && status != 429) || retries >= maxRetries) {
        return false;
    }
    const std::optional<std::chrono::milliseconds> wait = retryAfter(reply->rawHeader("Retry-After"));
    if (!wait) {
        return false;
    }
    const std::chrono::milliseconds capped = std::min(*wait, maximumRetryWait());
    // No wait that the deadline would cut short anyway.
    if (deadlineTimer.isActive() && std::chrono::milliseconds(deadlineTimer.remainingTime()) <= capped) {
        return false;
    }
    ++retries;
    qCDebug(ORVEL_LOG) << status << "with Retry-After: waiting" << capped.count() << "ms for" << displayUrl();
    dropReply();
    notifyRetry(currentUrl, capped);
    retryTimer.start(capped);
    return true;
}

void JobPrivate::fillMetaData()
{
    incoming.clear();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        return;
    }
    incoming.insert(u"responsecode"_s, QString::number(status.toInt()));
    incoming.insert(u"content-type"_s, QString::fromLatin1(reply->rawHeader("Content-Type")));
    if (outgoing.value(u"PropagateHttpHeader"_s) == "true"_L1) {
        QStringList lines;
        const auto pairs = reply->rawHeaderPairs();
        for (const auto &[name, value] : pairs) {
            // The reply joins repeated Set-Cookie fields with "\n": one line each.
            const QList<QByteArray> values = value.split('\n');
            for (const QByteArray &single : values) {
                lines.append(QString::fromLatin1(name) + u": "_s + QString::fromLatin1(single));
            }
        }
        incoming.insert(u"HTTP-Headers"_s, lines.join(u'\n'));
    }
}

void JobPrivate::onFinished()
{
    Q_Q(Job);
    if (!reply || q->isFinished()) {
        return;
    }
    inactivity.stop();
    drainReply();
    if (!reply || q->isFinished()) {
        return; // over the size limit
    }
    if (reply->bytesAvailable() > 0) {
        replyEnded = true; // the rest first, then here again
        return;
    }
    replyEnded = false;
    traceEnd(trace);
    fillMetaData();
    const QNetworkReply::NetworkError networkError = reply->error();
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);

    if (!isTransportError(networkError) && !compressedBodyComplete()) {
        finish(ConnectionBroken, currentUrl.host());
        return;
    }
    if (isTransportError(networkError) || !statusAttribute.isValid()) {
        int code
            = networkError == QNetworkReply::NoError ? int(InternalError) : errorForTransport(networkError);
        QString text = currentUrl.host();
        if (sslErrors.isEmpty() && isTlsRefusal(networkError, reply->errorString())) {
            code = TlsRefused;
            text = withDetail(text, reply->errorString());
        } else if (code == TlsFailure && !sslErrors.isEmpty()) {
            QStringList reasons;
            for (const QSslError &error : std::as_const(sslErrors)) {
                reasons.append(error.errorString());
            }
            text = withDetail(text, reasons.join(u"; "_s));
        } else if (code == TimedOut) {
            text = withDetail(text, QString::number(inactivity.interval() / 1000.0));
        } else if (code == InternalError) {
            text = displayUrl();
        } else if (code == WorkerDefined) {
            // The reply's own description, wrapped in a sentence of ours; the
            // URL on the wire never has user information.
            text = networkError == QNetworkReply::ProtocolFailure
                ? orvelI18nd("libquenor6", "The server %1 sent an answer that is not valid HTTP.")
                      .subs(currentUrl.host())
                      .toString()
                : orvelI18nd("libquenor6", "The request to %1 failed: %2")
                      .subs(currentUrl.host())
                      .subs(reply->errorString())
                      .toString();
        }
        qCDebug(ORVEL_LOG) << "transfer failed:" << displayUrl() << networkError;
        finish(code, text);
        return;
    }

    const int status = statusAttribute.toInt();
    if (status == 503 || status == 429) {
        recordOverload(currentUrl, retryAfter(reply->rawHeader("Retry-After")));
    }
    if (retryAuthentication(status) || retryAfterOverload(status)) {
        return;
    }
    if (redirectionHandling
        && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
        followRedirect(status);
        return;
    }
    if (status >= 400) {
        QString reason
            = serverReason(status, reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(),
                reply->rawHeader("Content-Type"), data);
        // A server that quotes a token back does not get it into an error text.
        maskTokens(reason);
        // Not left to a DAV request's caller: a 401 would read as a wrong password.
        if (tokenRefused) {
            finish(TokenRefused, withDetail(displayUrl(), reason));
            return;
        }
        // A DAV request leaves the status to its caller, with the reason at hand.
        finish(
            isDav() ? NoError : errorForStatus(status), isDav() ? reason : withDetail(displayUrl(), reason));
        return;
    }
    // A GET is asked for a body; 204 says there is none.
    if (operation == Operation::Get && currentMethod == "GET" && status == 204) {
        finish(NoContent, displayUrl());
        return;
    }
    finish(NoError, QString());
}

void JobPrivate::followRedirect(int status)
{
    const QByteArray location = reply->rawHeader("Location");
    const QString from = displayUrl();
    auto refuse = [this, &from](const char *why) {
        qCDebug(ORVEL_LOG) << "redirect refused:" << why << from;
        finish(RedirectRefused, from);
    };
    if (location.isEmpty()) {
        refuse("no Location");
        return;
    }
    // RFC 9110, 10.2.2: a relative reference is resolved against the request URL.
    QUrl target = currentUrl.resolved(QUrl(QString::fromUtf8(location), QUrl::TolerantMode));
    if (!target.isValid() || !isHttpScheme(target) || target.host().isEmpty()) {
        refuse("invalid target");
        return;
    }
    if (currentUrl.scheme().compare("https"_L1, Qt::CaseInsensitive) == 0
        && target.scheme().compare("http"_L1, Qt::CaseInsensitive) == 0) {
        refuse("https to http");
        return;
    }
    if (++redirects > maxRedirects) {
        refuse("too many");
        return;
    }
    // User information in a Location never becomes credentials.
    target = withoutUserInfo(target);
    target.setFragment(QString());
    const QUrl normalized = target.adjusted(QUrl::NormalizePathSegments);
    if (visited.contains(normalized)) {
        refuse("loop");
        return;
    }
    visited.append(normalized);

    // RFC 9110, 15.4.4: 303 continues with a GET without body; 301, 302,
    // 307 and 308 keep method and body (as WebDAV clients need).
    if (status == 303 && currentMethod != "HEAD") {
        currentMethod = "GET";
        currentBody.clear();
    }
    qCDebug(ORVEL_LOG) << "redirect" << status << from << "->"
                       << target.toDisplayString(QUrl::RemoveUserInfo);
    dropReply();
    currentUrl = target;
    resetHop();
    sendHop();
}

void JobPrivate::finish(int error, const QString &text)
{
    dropReply();
    deadlineTimer.stop();
    if (error) {
        qCDebug(ORVEL_LOG) << "error" << error << text;
    }
    finishJob(error, text);
}

void JobPrivate::finishLater(int error, const QString &text)
{
    Q_Q(Job);
    QMetaObject::invokeMethod(
        q,
        [this, error, text] {
            Q_Q(Job);
            if (!q->isFinished()) {
                finish(error, text);
            }
        },
        Qt::QueuedConnection);
}

void JobPrivate::dropReply()
{
    Q_Q(Job);
    inactivity.stop();
    retryTimer.stop();
    if (QNetworkReply *r = reply.data()) {
        reply = nullptr;
        QObject::disconnect(r, nullptr, q, nullptr);
        if (!r->isFinished()) {
            r->abort();
        }
        r->deleteLater();
    }
}

} // namespace OrvelIO
