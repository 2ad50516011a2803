// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QTemporaryDir>

namespace QuenorTest {

// Runs openssl with `arguments` in `folder`. False with a warning when it fails.
bool runOpenssl(const QString &folder, const QStringList &arguments);

/*
 * Certificates made with openssl for one test run, in a temporary folder:
 * "ca.crt" (an authority), "server.crt"/"server.key" (127.0.0.1) and
 * "client.crt"/"client.key" (CN alice) signed by it, and "other.key", the
 * key of neither. EC P-256, valid for two days.
 */
class TestPki
{
public:
    // False with a warning when openssl fails.
    bool create();
    QString path(const QString &name) const;
    QSslCertificate certificate(const QString &name) const;
    QSslKey key(const QString &name) const;

private:
    bool openssl(const QStringList &arguments);
    bool sign(const QString &name, const QString &subject, const QByteArray &extensions);

    QTemporaryDir m_dir;
};

/*
 * tests/support/tlsserver.py: an HTTPS server that requires a client
 * certificate of the TestPki authority. Stopped by the destructor.
 */
class TlsServerProcess
{
public:
    ~TlsServerProcess();
    bool start(const TestPki &pki);
    quint16 port() const { return m_port; }
    // "METHOD PATH CN" of each request answered so far.
    QStringList requests();

private:
    QProcess m_process;
    quint16 m_port = 0;
    QByteArray m_output;
};

} // namespace QuenorTest
