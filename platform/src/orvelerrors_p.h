#pragma once

#include <QNetworkReply>

namespace OrvelIO {

// The transfer error for an HTTP error status (400 and above) of a GET, PUT
// or DELETE.
int errorForStatus(int status);

// Whether a reply error means that no usable answer arrived, whatever status
// the reply may carry (a body cut short, a broken connection).
bool isTransportError(QNetworkReply::NetworkError error);

// The transfer error for a transport-level reply error; WorkerDefined when
// none fits (the text is then a sentence of its own, see errorSentence).
int errorForTransport(QNetworkReply::NetworkError error);

} // namespace OrvelIO
