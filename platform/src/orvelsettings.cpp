// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "orvelsettings_p.h"

#include "orvelnetwork_p.h"

#include <Orvel/orvelio.h>

#include <optional>

namespace OrvelIO {

namespace {

struct ThreadSettings
{
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    qint64 maximumAnswerSize = qint64(256) * 1024 * 1024;
    std::chrono::milliseconds deadline { 0 };
    std::chrono::milliseconds maximumRetryWait = std::chrono::seconds(60);
    RetryNotifier retryNotifier;
    QList<QSslCertificate> extraAuthorities;
    QList<QSslCertificate> systemAuthorities; // loaded once, when the first authority is added
    QList<QSslCertificate> clientChain;
    // Only built when set: even an empty QSslKey loads the TLS backend (and
    // OpenSSL with it), which a program speaking plain HTTP never needs.
    std::optional<QSslKey> clientKey;
    bool verifyPeers = true;
};

ThreadSettings &settings()
{
    thread_local ThreadSettings threadSettings;
    return threadSettings;
}

} // namespace

void setDefaultTimeout(std::chrono::milliseconds timeout)
{
    settings().timeout = timeout;
}

std::chrono::milliseconds defaultTimeout()
{
    return settings().timeout;
}

void setDefaultMaximumAnswerSize(qint64 bytes)
{
    settings().maximumAnswerSize = bytes;
}

qint64 defaultMaximumAnswerSize()
{
    return settings().maximumAnswerSize;
}

void setDefaultDeadline(std::chrono::milliseconds deadline)
{
    settings().deadline = deadline;
}

std::chrono::milliseconds defaultDeadline()
{
    return settings().deadline;
}

void setMaximumRetryWait(std::chrono::milliseconds wait)
{
    settings().maximumRetryWait = wait;
}

std::chrono::milliseconds maximumRetryWait()
{
    return settings().maximumRetryWait;
}

void setRetryNotifier(const RetryNotifier &notifier)
{
    settings().retryNotifier = notifier;
}

void notifyRetry(const QUrl &url, std::chrono::milliseconds wait)
{
    if (const RetryNotifier &notifier = settings().retryNotifier) {
        notifier(url, wait);
    }
}

QByteArray userAgent()
{
    return QByteArrayLiteral("Quenor/" ORVEL_VERSION " (Qt ") + qVersion() + ')';
}

void addCaCertificates(const QList<QSslCertificate> &certificates)
{
    ThreadSettings &s = settings();
    if (s.extraAuthorities.isEmpty() && !certificates.isEmpty()) {
        s.systemAuthorities = QSslConfiguration::systemCaCertificates();
    }
    for (const QSslCertificate &certificate : certificates) {
        if (!certificate.isNull() && !s.extraAuthorities.contains(certificate)) {
            s.extraAuthorities.append(certificate);
        }
    }
    // Otherwise a server refused a moment ago stays refused on its cached connection.
    dropCachedConnections();
}

void setClientCertificate(const QList<QSslCertificate> &chain, const QSslKey &key)
{
    ThreadSettings &s = settings();
    s.clientChain = chain;
    if (chain.isEmpty()) {
        s.clientKey.reset();
    } else {
        s.clientKey = key;
    }
    dropCachedConnections();
}

void setPeerVerificationEnabled(bool enabled)
{
    settings().verifyPeers = enabled;
    dropCachedConnections();
}

QSslConfiguration requestSslConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const ThreadSettings &s = settings();
    if (!s.extraAuthorities.isEmpty()) {
        // Setting the list turns off on-demand loading of the system store, so it goes in explicitly.
        configuration.setCaCertificates(s.systemAuthorities + s.extraAuthorities);
    }
    if (!s.clientChain.isEmpty() && s.clientKey) {
        configuration.setLocalCertificateChain(s.clientChain);
        configuration.setPrivateKey(*s.clientKey);
    }
    configuration.setPeerVerifyMode(s.verifyPeers ? QSslSocket::VerifyPeer : QSslSocket::VerifyNone);
    return configuration;
}

} // namespace OrvelIO
