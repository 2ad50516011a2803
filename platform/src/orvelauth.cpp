#include "orvelauth_p.h"

#include <QCryptographicHash>

namespace OrvelIO {

namespace {

int effectivePort(const QUrl &url)
{
    return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
}

} // namespace

bool mayReceiveCredentials(const QUrl &original, const QUrl &target)
{
    if (original.host().compare(target.host(), Qt::CaseInsensitive) != 0) {
        return false;
    }
    const QString from = original.scheme().toLower();
    const QString to = target.scheme().toLower();
    const int fromPort = effectivePort(original);
    const int toPort = effectivePort(target);
    if (from == to) {
        return fromPort == toPort;
    }
    if (from == QLatin1String("http") && to == QLatin1String("https")) {
        return fromPort == toPort || (fromPort == 80 && toPort == 443);
    }
    return false;
}

QByteArray basicAuthorization(const QUrl &url)
{
    const QByteArray pair
        = url.userName(QUrl::FullyDecoded).toUtf8() + ':' + url.password(QUrl::FullyDecoded).toUtf8();
    return "Basic " + pair.toBase64();
}

QByteArray credentialIdentity(const QUrl &url)
{
    if (url.userName().isEmpty()) {
        return QByteArray();
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(url.userName(QUrl::FullyDecoded).toUtf8());
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(url.password(QUrl::FullyDecoded).toUtf8());
    return hash.result().toHex();
}

} // namespace OrvelIO
