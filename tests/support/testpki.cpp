// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "testpki.h"

#include <QFile>
#include <QTest>

using namespace Qt::StringLiterals;

namespace QuenorTest {

// Makes throwaway certificates with the openssl command and runs a Python HTTPS server on them.
// create() has to succeed before anything else is used: it makes the authority, with which sign()
// issues the server and client certificates, and the steps hand files to each other by name in one
// temporary folder. TlsServerProcess::start() passes the paths to the script and takes the port
// from its first output line; requests() later picks the request lines out of what follows.
bool runOpenssl(const QString &folder, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(u"openssl"_s, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        qWarning() << "openssl" << arguments << "failed:" << process.readAll();
        return false;
    }
    return true;
}

bool TestPki::openssl(const QStringList &arguments)
{
    return runOpenssl(m_dir.path(), arguments);
}

bool TestPki::sign(const QString &name, const QString &subject, const QByteArray &extensions)
{
    QFile file(path(name + u".ext"_s));
    if (!file.open(QIODevice::WriteOnly) || file.write(extensions) != extensions.size()) {
        return false;
    }
    // Closing flushes the buffered text, which openssl reads as a separate process.
    file.close();
    // The first command makes a key and a signing request, the second a certificate from that
    // request: "server" leaves server.key, server.csr and server.crt.
    return openssl({ u"req"_s, u"-new"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s,
               u"ec_paramgen_curve:prime256v1"_s, u"-nodes"_s, u"-keyout"_s, name + u".key"_s, u"-out"_s,
               name + u".csr"_s, u"-subj"_s, subject })
        && openssl({ u"x509"_s, u"-req"_s, u"-in"_s, name + u".csr"_s, u"-CA"_s, u"ca.crt"_s, u"-CAkey"_s,
            u"ca.key"_s, u"-CAcreateserial"_s, u"-days"_s, u"2"_s, u"-extfile"_s, name + u".ext"_s, u"-out"_s,
            name + u".crt"_s });
}

bool TestPki::create()
{
    // The authority comes first, as sign() needs ca.crt and ca.key; the first failure ends the
    // chain.
    return m_dir.isValid()
        && openssl({ u"req"_s, u"-x509"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s,
            u"ec_paramgen_curve:prime256v1"_s, u"-nodes"_s, u"-keyout"_s, u"ca.key"_s, u"-out"_s, u"ca.crt"_s,
            u"-days"_s, u"2"_s, u"-subj"_s, u"/CN=Quenor test authority"_s, u"-addext"_s,
            u"basicConstraints=critical,CA:TRUE"_s, u"-addext"_s,
            u"keyUsage=critical,keyCertSign,cRLSign"_s })
        && sign(u"server"_s, u"/CN=127.0.0.1"_s,
            "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n")
        && sign(u"client"_s, u"/CN=alice"_s,
            "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n")
        && openssl({ u"genpkey"_s, u"-algorithm"_s, u"EC"_s, u"-pkeyopt"_s, u"ec_paramgen_curve:P-256"_s,
            u"-out"_s, u"other.key"_s });
}

QString TestPki::path(const QString &name) const
{
    return m_dir.filePath(name);
}

QSslCertificate TestPki::certificate(const QString &name) const
{
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(path(name));
    // A missing or unreadable file gives an empty list and so a null certificate.
    return certificates.value(0);
}

QSslKey TestPki::key(const QString &name) const
{
    QFile file(path(name));
    if (!file.open(QIODevice::ReadOnly)) {
        return QSslKey();
    }
    return QSslKey(file.readAll(), QSsl::Ec);
}

TlsServerProcess::~TlsServerProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        // The script sees its input end and has five seconds to exit by itself before it is
        // killed.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
}

bool TlsServerProcess::start(const TestPki &pki)
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(u"python3"_s,
        { QStringLiteral(QUENOR_TEST_SUPPORT_DIR "/tlsserver.py"), pki.path(u"server.crt"_s),
            pki.path(u"server.key"_s), pki.path(u"ca.crt"_s) });
    if (!m_process.waitForStarted(10000)) {
        return false;
    }
    // One read may bring only part of the line, so output is gathered until a newline comes; the
    // ten seconds apply to each wait, not to the whole loop.
    while (!m_output.contains('\n')) {
        if (!m_process.waitForReadyRead(10000)) {
            return false;
        }
        m_output += m_process.readAllStandardOutput();
    }
    const qsizetype end = m_output.indexOf('\n');
    const QByteArray first = m_output.left(end);
    // Output that came along with the port line stays in the buffer for requests().
    m_output.remove(0, end + 1);
    if (!first.startsWith("port ")) {
        return false;
    }
    // "port 8443" gives 8443; text that is no number gives 0, which counts as a failed start.
    m_port = quint16(first.mid(5).toUInt());
    return m_port != 0;
}

QStringList TlsServerProcess::requests()
{
    // The buffer is never emptied here, so each call lists the requests from the start again.
    m_output += m_process.readAllStandardOutput();
    QStringList lines;
    for (const QByteArray &line : m_output.split('\n')) {
        if (line.startsWith("request ")) {
            lines.append(QString::fromUtf8(line.mid(8)));
        }
    }
    return lines;
}

} // namespace QuenorTest
