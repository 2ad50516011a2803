#pragma once

#include <QByteArray>

class QNetworkReply;
class QNetworkRequest;

namespace OrvelIO {

// Follows one hop for the trace handler, if one is installed. Call it right
// after the request went out and before anything else connects to the reply,
// so the body can be peeked at before the job reads it.
void traceHop(
    QNetworkReply *reply, const QNetworkRequest &request, const QByteArray &method, const QByteArray &body);

} // namespace OrvelIO
