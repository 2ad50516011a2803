// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Whether a private key belongs to a certificate. Qt has no call for it, but
// setting up a TLS context checks it (OpenSSL: SSL_CTX_check_private_key), so
// a client socket is started against a listener on loopback that never
// answers; the outcome is known as soon as the connection is made.
#include <Orvel/orvelio.h>

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>

namespace OrvelIO {

bool isKeyOfCertificate(const QSslCertificate &certificate, const QSslKey &key, QString *reason)
{
    if (certificate.isNull() || key.isNull() || key.type() != QSsl::PrivateKey) {
        *reason = QStringLiteral("no certificate or no private key");
        return false;
    }
    QTcpServer listener;
    if (!listener.listen(QHostAddress::LocalHost, 0)) {
        *reason = listener.errorString();
        return false;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    QSslSocket socket;
    socket.setSslConfiguration(configuration);
    socket.connectToHostEncrypted(listener.serverAddress().toString(), listener.serverPort());
    // The context is set up (and the key checked) once the connection is made.
    if (!socket.waitForConnected(5000)) {
        *reason = socket.errorString();
        return false;
    }
    if (socket.error() == QAbstractSocket::SslInvalidUserDataError
        || socket.error() == QAbstractSocket::SslInternalError) {
        *reason = socket.errorString();
        return false;
    }
    socket.abort();
    return true;
}

} // namespace OrvelIO
