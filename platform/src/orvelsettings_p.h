#pragma once

#include <QSslConfiguration>

#include <chrono>

namespace OrvelIO {

// The TLS settings a request of the calling thread uses: the default
// configuration, peer verification always on, plus the added authorities.
QSslConfiguration requestSslConfiguration();

} // namespace OrvelIO
