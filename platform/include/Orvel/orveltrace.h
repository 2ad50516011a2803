#pragma once

#include <Orvel/orvel_export.h>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>

/**
 * @file orveltrace.h
 * A record of every HTTP request the transfer layer sends, for a client's
 * verbose log ("which requests went out, what came back").
 */
namespace OrvelIO {

/**
 * One request and its answer, reported once the answer is complete or the
 * request ended without one. A followed redirect is a request of its own.
 *
 * Secrets are masked before the record is made: the values of Authorization,
 * Proxy-Authorization, Cookie and Set-Cookie are "***", and the URL never
 * carries user information.
 */
struct TraceEntry
{
    QByteArray method; ///< GET, PUT, PROPFIND, ...
    QUrl url; ///< without user information
    int status = 0; ///< the HTTP status; 0 when no answer came
    QString failure; ///< why no answer came (empty when one did)
    qint64 bytes = 0; ///< bytes of the answer's body as they came over the wire
    qint64 decodedBytes = 0; ///< bytes of the body after undoing contentEncoding (bytes without one)
    QByteArray contentEncoding; ///< the Content-Encoding undone (gzip, deflate); empty for a body as sent
    std::chrono::milliseconds elapsed { 0 }; ///< from sending to the end of the answer

    // Filled only with TraceDetail::Full:
    QList<QPair<QByteArray, QByteArray>> requestHeaders; ///< as set on the request, secrets masked
    QByteArray requestBody; ///< its first bodyLimit bytes
    qint64 requestBodySize = 0; ///< the whole body's size
    QList<QPair<QByteArray, QByteArray>> responseHeaders; ///< as received, secrets masked
    QByteArray responseBody; ///< its first bodyLimit bytes after decoding, as the reader saw them
};

/// How much a TraceEntry holds.
enum class TraceDetail {
    Summary, ///< method, URL, status, size, time
    Full, ///< also headers and the start of both bodies
};

/// The part of each body a TraceDetail::Full entry keeps.
constexpr qint64 traceBodyLimit = 2048;

/// Receives every TraceEntry, on the thread that ran the request.
using TraceHandler = std::function<void(const TraceEntry &entry)>;

/**
 * Installs `handler` for all requests started afterwards, in every thread;
 * an empty handler switches tracing off (the default, which costs nothing).
 * Set it before requests run: it is not guarded against being replaced
 * while another thread reports.
 */
ORVEL_EXPORT void setTraceHandler(const TraceHandler &handler, TraceDetail detail = TraceDetail::Summary);

} // namespace OrvelIO
