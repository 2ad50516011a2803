#pragma once

#include <QByteArray>

class QNetworkAccessManager;

namespace OrvelIO {

// The calling thread's network access manager for one set of credentials
// (empty identity: requests without credentials). Separate managers keep the
// authentication and cookie state of one account away from every other.
QNetworkAccessManager *networkManager(const QByteArray &identity);

} // namespace OrvelIO
