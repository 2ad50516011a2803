#pragma once

#include <QByteArray>

class QNetworkReply;
class QObject;
class QNetworkRequest;

namespace OrvelIO {

// Follows one hop for the trace handler, if one is installed: the record
// of the hop, owned by the reply; null when tracing is off. The job hands
// it what it takes of the answer; the record is reported at traceEnd(), or
// once control returns to the event loop after the reply finished.
QObject *traceHop(
    QNetworkReply *reply, const QNetworkRequest &request, const QByteArray &method, const QByteArray &body);
// Bytes of the answer's body as they came over the wire.
void traceWire(QObject *trace, qint64 bytes);
// The Content-Encoding the job undoes for this answer.
void traceEncoding(QObject *trace, const QByteArray &encoding);
// Body bytes after decoding: what the job's reader sees.
void traceDecoded(QObject *trace, const QByteArray &chunk);
// The job took the whole answer: reports the hop now.
void traceEnd(QObject *trace);

} // namespace OrvelIO
