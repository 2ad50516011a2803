#pragma once

#include <QByteArray>
#include <QUrl>

namespace OrvelIO {

// Whether credentials given for `original` may go to `target`: the same
// scheme, host and port, or the https upgrade of the same host (same port,
// or 80 to 443).
bool mayReceiveCredentials(const QUrl &original, const QUrl &target);

// "Basic ..." for the URL's user name and password (RFC 7617, UTF-8).
QByteArray basicAuthorization(const QUrl &url);

// A key that tells one set of credentials from another without holding them
// in the clear; empty when the URL has no user name.
QByteArray credentialIdentity(const QUrl &url);

} // namespace OrvelIO
