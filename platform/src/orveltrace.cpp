// The request log: a small record per hop, a child of the reply, which the
// request code hands what it takes of the answer.
#include "orveltrace_p.h"

#include <Orvel/orveltrace.h>

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace OrvelIO {

namespace {

// Records what happens on each network hop and hands the finished record to one process-wide
// handler. traceHop() attaches a HopTrace to the reply, the wire, encoding and decoded calls add
// to its entry as the answer arrives, and traceEnd() or the reply's finished signal delivers it,
// at most once. Without a handler traceHop() returns null, which the other trace functions accept,
// so callers need no check of their own.
struct TraceSettings
{
    TraceHandler handler;
    TraceDetail detail = TraceDetail::Summary;
};

TraceSettings &settings()
{
    static TraceSettings s;
    return s;
}

bool isSecretHeader(const QByteArray &name)
{
    // Whole names are compared, ignoring case: "cookie" matches, "X-Cookie" does not.
    static const QByteArrayView secret[] = { "Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie" };
    for (const QByteArrayView s : secret) {
        if (name.compare(s, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

QPair<QByteArray, QByteArray> masked(const QByteArray &name, const QByteArray &value)
{
    // The name stays visible, so the log still shows that the header was sent; a fixed text hides
    // even the value's length.
    return { name, isSecretHeader(name) ? QByteArrayLiteral("***") : value };
}

class HopTrace : public QObject
{
public:
    // The detail level is copied here, so a later setTraceHandler() does not change what a running
    // hop collects. As a child of the reply, the object is deleted with it.
    HopTrace(QNetworkReply *reply, const QNetworkRequest &request, const QByteArray &method,
        const QByteArray &body)
        : QObject(reply), m_reply(reply), m_full(settings().detail == TraceDetail::Full)
    {
        m_timer.start();
        m_entry.method = method;
        m_entry.url = request.url().adjusted(QUrl::RemoveUserInfo);
        if (m_full) {
            const QList<QByteArray> names = request.rawHeaderList();
            for (const QByteArray &name : names) {
                m_entry.requestHeaders.append(masked(name, request.rawHeader(name)));
            }
            // The body is cut to the limit, while requestBodySize keeps the full length.
            m_entry.requestBody = body.left(traceBodyLimit);
            m_entry.requestBodySize = body.size();
        }
        // For a hop the job leaves unread (given up, killed); a read one is
        // reported by the job once it took the whole answer.
        connect(
            reply, &QNetworkReply::finished, this,
            [this] {
                // Queued, so it runs from the event loop after the directly connected slots of
                // finished; it does nothing if traceEnd() came first.
                report();
            },
            Qt::QueuedConnection);
    }

    void wire(qint64 bytes) { m_entry.bytes += bytes; }
    void encoding(const QByteArray &encoding) { m_entry.contentEncoding = encoding; }
    void decoded(const QByteArray &chunk)
    {
        m_entry.decodedBytes += chunk.size();
        // The size counts every byte, the stored body stops at the limit. If the limit were 100
        // with 90 bytes stored, a chunk of 25 would add 10 to the body and 25 to decodedBytes.
        const qint64 room = traceBodyLimit - m_entry.responseBody.size();
        if (m_full && room > 0) {
            m_entry.responseBody += chunk.left(room);
        }
    }

    void report()
    {
        // The handler is looked up again, as it may have been removed since the hop began.
        if (m_reported || !settings().handler) {
            return;
        }
        // Set before the handler runs, so a nested call cannot report the hop twice.
        m_reported = true;
        m_entry.elapsed = std::chrono::milliseconds(m_timer.elapsed());
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // An HTTP error such as 404 has a status and is logged by it; the error text is for
        // replies that never got one.
        if (status.isValid()) {
            m_entry.status = status.toInt();
        } else {
            m_entry.failure = m_reply->errorString();
        }
        if (m_full) {
            const auto pairs = m_reply->rawHeaderPairs();
            for (const auto &[name, value] : pairs) {
                m_entry.responseHeaders.append(masked(name, value));
            }
        }
        settings().handler(m_entry);
    }

private:
    QNetworkReply *const m_reply;
    const bool m_full;
    bool m_reported = false;
    QElapsedTimer m_timer;
    TraceEntry m_entry;
};

} // namespace

void setTraceHandler(const TraceHandler &handler, TraceDetail detail)
{
    // Handler and detail are replaced together; an empty handler turns tracing off, also for hops
    // still running.
    settings() = { handler, detail };
}

QObject *traceHop(
    QNetworkReply *reply, const QNetworkRequest &request, const QByteArray &method, const QByteArray &body)
{
    if (!settings().handler || !reply) {
        return nullptr;
    }
    // The reply owns the trace, so the returned pointer must not be used once the reply is
    // deleted.
    return new HopTrace(reply, request, method, body);
}

void traceWire(QObject *trace, qint64 bytes)
{
    if (trace) {
        // The cast is unchecked: pass nothing but null or a pointer from traceHop().
        static_cast<HopTrace *>(trace)->wire(bytes);
    }
}

void traceEncoding(QObject *trace, const QByteArray &encoding)
{
    if (trace) {
        static_cast<HopTrace *>(trace)->encoding(encoding);
    }
}

void traceDecoded(QObject *trace, const QByteArray &chunk)
{
    if (trace) {
        static_cast<HopTrace *>(trace)->decoded(chunk);
    }
}

void traceEnd(QObject *trace)
{
    if (trace) {
        static_cast<HopTrace *>(trace)->report();
    }
}

} // namespace OrvelIO
