// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QSslConfiguration>
#include <QUrl>

#include <chrono>
#include <optional>

namespace OrvelIO {

// The TLS settings a request of the calling thread uses: the default
// configuration with the added authorities, the client certificate and the
// peer verification mode.
QSslConfiguration requestSslConfiguration();

// Tells the retry notifier, if any, that a request waits before a retry.
void notifyRetry(const QUrl &url, std::chrono::milliseconds wait);

// Counts a 503 or 429 answer from the origin of `url`, with the wait its
// Retry-After asked for, if any (see overloadAnswers()).
void recordOverload(const QUrl &url, std::optional<std::chrono::milliseconds> wait);

} // namespace OrvelIO
