#include "orvelsettings_p.h"

#include "orvelnetwork_p.h"

#include <Orvel/orvelio.h>

namespace OrvelIO {

namespace {

struct ThreadSettings
{
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    QList<QSslCertificate> extraAuthorities;
    QList<QSslCertificate> systemAuthorities; // loaded once, when the first authority is added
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

QSslConfiguration requestSslConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const ThreadSettings &s = settings();
    if (!s.extraAuthorities.isEmpty()) {
        // Setting the list turns off on-demand loading of the system store, so it goes in explicitly.
        configuration.setCaCertificates(s.systemAuthorities + s.extraAuthorities);
    }
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

} // namespace OrvelIO
