// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "orvelsettings_p.h"

#include "orvelnetwork_p.h"

#include <Orvel/orvelio.h>

#include <QDeadlineTimer>
#include <QHash>

#include <algorithm>
#include <optional>

namespace OrvelIO {

namespace {

// Holds the request defaults of each thread: time limits, answer size, retry notifier, TLS
// material and a per-origin count of overload answers. The setters and getters all reach one
// thread_local record through settings(), so a value set in one thread has no effect in another.
// requestSslConfiguration() turns the TLS part into a configuration each time it is called.
// Setters that change TLS material or verification also drop cached connections, because a
// connection already made would keep its earlier outcome. recordOverload() and overloadAnswers()
// write and read the same hash, keyed by originKey().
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
    // Per origin ("scheme://host:port"): the 503 and 429 answers so far, and
    // when the latest Retry-After among them ends.
    struct Overload
    {
        quint64 answers = 0;
        // A default-constructed timer has already expired, so a new entry asks for no wait.
        QDeadlineTimer quietUntil;
    };
    QHash<QString, Overload> overloads;
};

QString originKey(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme + QStringLiteral("://") + url.host().toLower() + u':'
        + QString::number(url.port(scheme == QLatin1String("https") ? 443 : 80));
}

ThreadSettings &settings()
{
    // Built with the defaults above on a thread's first call; a new thread does not inherit its
    // creator's values. The reference must not outlive the thread or be handed to another one.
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
    // An unset notifier tests false, so nothing is called.
    if (const RetryNotifier &notifier = settings().retryNotifier) {
        notifier(url, wait);
    }
}

void recordOverload(const QUrl &url, std::optional<std::chrono::milliseconds> wait)
{
    ThreadSettings &s = settings();
    // operator[] inserts an entry with zero answers for an origin not seen before.
    ThreadSettings::Overload &overload = s.overloads[originKey(url)];
    ++overload.answers;
    // An answer without Retry-After still counts, but leaves a running quiet period as it was.
    if (!wait) {
        return;
    }
    // The same cap as the request's own wait.
    const std::chrono::milliseconds capped = std::min(*wait, s.maximumRetryWait);
    // The quiet period is only ever extended. With 20 s left, a new wait of 5 s changes nothing,
    // while one of 30 s restarts the timer at 30 s.
    if (overload.quietUntil.hasExpired() || overload.quietUntil.remainingTimeAsDuration() < capped) {
        overload.quietUntil = QDeadlineTimer(capped);
    }
}

quint64 overloadAnswers(const QUrl &url, std::chrono::milliseconds *wait)
{
    // constFind() does not insert, so asking about an unknown origin leaves the hash unchanged and
    // yields 0 answers and a zero wait.
    const auto found = settings().overloads.constFind(originKey(url));
    if (wait) {
        *wait = found == settings().overloads.cend() || found->quietUntil.hasExpired()
            ? std::chrono::milliseconds(0)
            : std::chrono::duration_cast<std::chrono::milliseconds>(
                found->quietUntil.remainingTimeAsDuration());
    }
    return found == settings().overloads.cend() ? 0 : found->answers;
}

QByteArray userAgent()
{
    // qVersion() is the Qt version at run time, which can differ from the one compiled against.
    return QByteArrayLiteral("Quenor/" ORVEL_VERSION " (Qt ") + qVersion() + ')';
}

void addCaCertificates(const QList<QSslCertificate> &certificates)
{
    ThreadSettings &s = settings();
    // Must run before the loop: an empty extraAuthorities is what marks the system list as not
    // loaded yet.
    if (s.extraAuthorities.isEmpty() && !certificates.isEmpty()) {
        s.systemAuthorities = QSslConfiguration::systemCaCertificates();
    }
    for (const QSslCertificate &certificate : certificates) {
        // Null certificates and ones already in the list are skipped, so adding the same set twice
        // does not lengthen it.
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
    // An empty chain clears the client certificate, and the key goes with it whatever was passed.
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
    // Chain and key are applied together or not at all.
    if (!s.clientChain.isEmpty() && s.clientKey) {
        configuration.setLocalCertificateChain(s.clientChain);
        configuration.setPrivateKey(*s.clientKey);
    }
    configuration.setPeerVerifyMode(s.verifyPeers ? QSslSocket::VerifyPeer : QSslSocket::VerifyNone);
    return configuration;
}

} // namespace OrvelIO
