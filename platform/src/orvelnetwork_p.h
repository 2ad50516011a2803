// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>

class QNetworkAccessManager;

namespace OrvelIO {

// The calling thread's network access manager for one set of credentials
// (empty identity: requests without credentials). Separate managers keep the
// authentication and cookie state of one account away from every other.
QNetworkAccessManager *networkManager(const QByteArray &identity);

// Drops the open and idle connections of the calling thread's managers: a
// cached connection keeps the TLS settings it was made with.
void dropCachedConnections();

} // namespace OrvelIO
