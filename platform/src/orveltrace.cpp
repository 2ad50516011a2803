// The request log: a small observer per hop, a child of the reply, so the
// request code only hands over each reply and knows nothing else about it.
#include "orveltrace_p.h"

#include <Orvel/orveltrace.h>

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace OrvelIO {

namespace {

struct TraceSettings
{
    TraceHandler handler;
    TraceDetail detail = TraceDetail::Summary;
};

TraceSettings &settings()
{
    // One instance for the whole process, so the handler does not depend on the thread that
    // installed it.
    static TraceSettings s;
    return s;
}

// HTTP header names are case-insensitive, so "cookie" has to match "Cookie" as well.
bool isSecretHeader(const QByteArray &name)
{
    static const QByteArrayView secret[] = { "Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie" };
    for (const QByteArrayView s : secret) {
        if (name.compare(s, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// Only the value is replaced; the name stays, so the log still shows that the header was present.
QPair<QByteArray, QByteArray> masked(const QByteArray &name, const QByteArray &value)
{
    return { name, isSecretHeader(name) ? QByteArrayLiteral("***") : value };
}

// The reply is the parent and deletes the trace with itself, so m_reply stays usable in the slots.
// The detail level is fixed when the hop starts, while the handler is looked up at the end: a
// handler replaced in between receives the entry.
class HopTrace : public QObject
{
public:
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
            // The copy is cut at the limit, while requestBodySize keeps the full length, so a
            // reader can tell that the body was shortened.
            m_entry.requestBody = body.left(traceBodyLimit);
            m_entry.requestBodySize = body.size();
            connect(reply, &QNetworkReply::readyRead, this, [this] {
                peek();
            });
        }
        connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) {
            // Keeps the highest count seen: 500 followed by 0 stays 500.
            m_entry.bytes = std::max(m_entry.bytes, received);
        });
        connect(reply, &QNetworkReply::finished, this, [this] {
            report();
        });
    }

private:
    void peek()
    {
        // The limit covers the whole body, not one chunk: with 10 bytes of room and 30 buffered,
        // 10 are copied. Peeking leaves the data in the reply for the job.
        const qint64 room = traceBodyLimit - m_entry.responseBody.size();
        if (room > 0) {
            // The job reads everything after this slot, so what is buffered
            // now is what arrived since the last time.
            m_entry.responseBody += m_reply->peek(room);
        }
    }

    void report()
    {
        if (m_reported || !settings().handler) {
            return;
        }
        // Set before the handler runs, so a repeated finished signal cannot report the hop twice.
        m_reported = true;
        m_entry.elapsed = std::chrono::milliseconds(m_timer.elapsed());
        // Any HTTP status counts as an answer, so a 404 fills status. Only a hop without a status,
        // such as a refused connection, fills failure.
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid()) {
            m_entry.status = status.toInt();
        } else {
            m_entry.failure = m_reply->errorString();
        }
        if (m_full) {
            peek();
            const auto pairs = m_reply->rawHeaderPairs();
            for (const auto &[name, value] : pairs) {
                m_entry.responseHeaders.append(masked(name, value));
            }
        }
        settings().handler(m_entry);
    }

    QNetworkReply *const m_reply;
    const bool m_full;
    bool m_reported = false;
    QElapsedTimer m_timer;
    TraceEntry m_entry;
};

} // namespace

void setTraceHandler(const TraceHandler &handler, TraceDetail detail)
{
    settings() = { handler, detail };
}

void traceHop(
    QNetworkReply *reply, const QNetworkRequest &request, const QByteArray &method, const QByteArray &body)
{
    if (!settings().handler || !reply) {
        return;
    }
    new HopTrace(reply, request, method, body);
}

} // namespace OrvelIO
