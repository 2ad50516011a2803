// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Jobs over https against a loopback TLS server whose certificate comes from
// a certificate authority made for the test: refused until that authority is
// trusted, and never redirected from https to plain http; a server that
// requires a client certificate; bearer tokens over TLS; no verification.
#include "scriptedserver.h"
#include "testpki.h"

#include <Quenor/davitem.h>
#include <Quenor/davitemcreatejob.h>
#include <Quenor/davitemfetchjob.h>
#include <Quenor/davprincipalhomesetsfetchjob.h>

#include <Orvel/orvelio.h>

#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;
using namespace QuenorTest;

namespace {

const QString password = u"tls-secret"_s;

// Answers every request with one canned reply over TLS, then closes.
class TlsServer : public QTcpServer
{
public:
    TlsServer(const QSslCertificate &certificate, const QSslKey &key) : m_certificate(certificate), m_key(key)
    { }

    QByteArray reply;
    QList<QByteArray> requests; // request heads received over a working TLS session
    int handshakeFailures = 0;

    QUrl url(const QString &path) const
    {
        QUrl url;
        url.setScheme(u"https"_s);
        url.setHost(u"127.0.0.1"_s);
        url.setPort(serverPort());
        url.setPath(path);
        url.setUserName(u"alice"_s);
        url.setPassword(password);
        return url;
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(m_certificate);
        socket->setPrivateKey(m_key);
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
            *buffer += socket->readAll();
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0) {
                return;
            }
            requests.append(buffer->left(end));
            buffer->clear();
            socket->write(reply);
            socket->disconnectFromHost();
        });
        connect(
            socket, &QSslSocket::errorOccurred, socket, [this, socket](QAbstractSocket::SocketError error) {
                if (error == QAbstractSocket::SslHandshakeFailedError || !socket->isEncrypted()) {
                    ++handshakeFailures;
                }
            });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        socket->startServerEncryption();
    }

private:
    QSslCertificate m_certificate;
    QSslKey m_key;
};

struct Outcome
{
    int results = 0;
    int error = -1;
    int transferCode = -1;
    QString errorText;
    QString detail; // the transfer's own sentence
};

Outcome runJob(DavJobBase *job)
{
    Outcome outcome;
    QPointer<DavJobBase> alive(job);
    QObject::connect(job, &OrvelJob::result, job, [&outcome](OrvelJob *finished) {
        ++outcome.results;
        outcome.error = finished->error();
        outcome.errorText = finished->errorText();
        const Error error = static_cast<DavJobBase *>(finished)->davError();
        outcome.transferCode = error.jobErrorCode();
        outcome.detail = error.translatedJobError();
    });
    job->start();
    const bool finished = QTest::qWaitFor(
        [&outcome] {
            return outcome.results > 0;
        },
        30000);
    if (!finished
        || !QTest::qWaitFor(
            [&alive] {
                return alive.isNull();
            },
            5000)) {
        qWarning("no result, or the job stayed after it");
    }
    return outcome;
}

} // namespace

class TestTlsJobs : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QSslCertificate m_ca;
    std::unique_ptr<TlsServer> m_server; // certificate for 127.0.0.1
    std::unique_ptr<TlsServer> m_otherName; // certificate for 127.0.0.2, served on 127.0.0.1

    bool openssl(const QStringList &arguments) { return QuenorTest::runOpenssl(m_dir.path(), arguments); }

    // A server certificate for `ip`, signed by the test's authority.
    std::unique_ptr<TlsServer> makeServer(const QString &name, const QString &ip)
    {
        QFile extensions(m_dir.filePath(name + u".ext"_s));
        if (!extensions.open(QIODevice::WriteOnly)) {
            return nullptr;
        }
        extensions.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                         "extendedKeyUsage=serverAuth\nsubjectAltName=IP:"
            + ip.toLatin1() + "\n");
        extensions.close();
        const QStringList ec = { u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s, u"ec_paramgen_curve:prime256v1"_s };
        if (!openssl(QStringList { u"req"_s, u"-new"_s } + ec
                + QStringList { u"-nodes"_s, u"-keyout"_s, name + u".key"_s, u"-out"_s, name + u".csr"_s,
                    u"-subj"_s, u"/CN="_s + ip })
            || !openssl({ u"x509"_s, u"-req"_s, u"-in"_s, name + u".csr"_s, u"-CA"_s, u"ca.crt"_s,
                u"-CAkey"_s, u"ca.key"_s, u"-CAcreateserial"_s, u"-days"_s, u"2"_s, u"-extfile"_s,
                name + u".ext"_s, u"-out"_s, name + u".crt"_s })) {
            return nullptr;
        }
        const auto certificates = QSslCertificate::fromPath(m_dir.filePath(name + u".crt"_s));
        QFile keyFile(m_dir.filePath(name + u".key"_s));
        if (certificates.size() != 1 || !keyFile.open(QIODevice::ReadOnly)) {
            return nullptr;
        }
        const QSslKey key(&keyFile, QSsl::Ec);
        auto server = std::make_unique<TlsServer>(certificates.first(), key);
        if (key.isNull() || !server->listen(QHostAddress::LocalHost)) {
            return nullptr;
        }
        return server;
    }

    DavItem item(const QUrl &url) const
    {
        return DavItem(
            DavUrl(url, CalDav), u"text/calendar"_s, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", QString());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(QSslSocket::supportsSsl());
        QVERIFY(m_dir.isValid());
        QVERIFY(openssl({ u"req"_s, u"-x509"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s,
            u"ec_paramgen_curve:prime256v1"_s, u"-nodes"_s, u"-keyout"_s, u"ca.key"_s, u"-out"_s, u"ca.crt"_s,
            u"-days"_s, u"2"_s, u"-subj"_s, u"/CN=Quenor test authority"_s, u"-addext"_s,
            u"basicConstraints=critical,CA:TRUE"_s, u"-addext"_s,
            u"keyUsage=critical,keyCertSign,cRLSign"_s }));
        const auto authorities = QSslCertificate::fromPath(m_dir.filePath(u"ca.crt"_s));
        QCOMPARE(authorities.size(), 1);
        m_ca = authorities.first();
        m_server = makeServer(u"server"_s, u"127.0.0.1"_s);
        QVERIFY(m_server);
        m_otherName = makeServer(u"other"_s, u"127.0.0.2"_s);
        QVERIFY(m_otherName);
        const QByteArray ok
            = "HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nETag: \"t1\"\r\n"
              "Content-Length: 31\r\nConnection: close\r\n\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
        m_server->reply = ok;
        m_otherName->reply = ok;
    }

    // Must run before the authority is trusted: nothing is accepted silently.
    void untrustedCertificateIsRefused()
    {
        const Outcome fetch = runJob(new DavItemFetchJob(item(m_server->url(u"/dav/a.ics"_s))));
        QCOMPARE(fetch.results, 1);
        QCOMPARE(fetch.error, int(ErrRequest));
        QCOMPARE(fetch.transferCode, int(OrvelIO::TlsFailure));
        QVERIFY(!fetch.errorText.contains(password));
        // The text names the problem the certificate has.
        QVERIFY2(fetch.detail.contains(u"TLS certificate not trusted: "_s), qPrintable(fetch.detail));

        const Outcome dav
            = runJob(new DavPrincipalHomeSetsFetchJob(DavUrl(m_server->url(u"/dav/"_s), CalDav)));
        QCOMPARE(dav.error, int(ErrRequest));
        QCOMPARE(dav.transferCode, int(OrvelIO::TlsFailure));

        // The request, and its credentials, never went over the refused session.
        QVERIFY(m_server->requests.isEmpty());
    }

    void trustedOnceTheAuthorityIsAdded()
    {
        OrvelIO::addCaCertificates({ m_ca });
        const Outcome fetch = runJob(new DavItemFetchJob(item(m_server->url(u"/dav/a.ics"_s))));
        QCOMPARE(fetch.results, 1);
        QVERIFY2(fetch.error == 0, qPrintable(fetch.detail));
        QCOMPARE(m_server->requests.size(), 1);
        QVERIFY(m_server->requests.first().startsWith("GET /dav/a.ics HTTP/1.1"));
        // Over TLS, Basic goes with the first request (servers such as Cyrus
        // expect it up front); over plain http it waits for a challenge.
        const QByteArray basic = "Basic " + (u"alice:"_s + password).toUtf8().toBase64();
        QVERIFY2(m_server->requests.first().contains(QByteArray("\r\nAuthorization: " + basic)),
            m_server->requests.first().constData());
    }

    // A trusted authority does not make a certificate for another name good.
    void certificateForAnotherNameIsRefused()
    {
        const Outcome fetch = runJob(new DavItemFetchJob(item(m_otherName->url(u"/dav/a.ics"_s))));
        QCOMPARE(fetch.error, int(ErrRequest));
        QCOMPARE(fetch.transferCode, int(OrvelIO::TlsFailure));
        QVERIFY(m_otherName->requests.isEmpty());
    }

    // Neither the transfer layer (GET) nor item creation, which follows its
    // redirects itself, goes from https to http.
    void noRedirectFromHttpsToHttp_data()
    {
        QTest::addColumn<bool>("create");
        QTest::newRow("fetch") << false;
        QTest::newRow("create") << true;
    }

    void noRedirectFromHttpsToHttp()
    {
        QFETCH(bool, create);
        ScriptedServer plain;
        QVERIFY(plain.listen());
        const QByteArray location = plain.url(u"/dav/a.ics"_s).toEncoded();
        m_server->requests.clear();
        m_server->reply = "HTTP/1.1 " + QByteArray(create ? "301 Moved Permanently" : "302 Found")
            + "\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

        const QUrl url = m_server->url(u"/dav/a.ics"_s);
        const Outcome outcome
            = create ? runJob(new DavItemCreateJob(item(url))) : runJob(new DavItemFetchJob(item(url)));
        QCOMPARE(outcome.results, 1);
        QCOMPARE(outcome.error, int(create ? ErrItemCreate : ErrRequest));
        QCOMPARE(outcome.transferCode, int(OrvelIO::RedirectRefused));
        QVERIFY(!outcome.errorText.contains(password));
        QCOMPARE(m_server->requests.size(), 1);
        QCOMPARE(plain.requestCount(), 0);
    }

    // Over TLS the token goes with the first request, in place of the
    // password.
    void bearerTokenAtOnce()
    {
        m_server->requests.clear();
        m_server->reply
            = "HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nETag: \"t1\"\r\n"
              "Content-Length: 31\r\nConnection: close\r\n\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
        OrvelIO::setBearerToken(m_server->url(u"/"_s), "tls-t0ken");
        const Outcome fetch = runJob(new DavItemFetchJob(item(m_server->url(u"/dav/a.ics"_s))));
        OrvelIO::clearBearerTokens();
        QVERIFY2(fetch.error == 0, qPrintable(fetch.detail));
        QCOMPARE(m_server->requests.size(), 1);
        QVERIFY2(m_server->requests.first().contains("\r\nAuthorization: Bearer tls-t0ken"),
            m_server->requests.first().constData());
    }

    // Without verification a certificate for another name is taken.
    void verificationSwitchedOff()
    {
        m_otherName->requests.clear();
        OrvelIO::setPeerVerificationEnabled(false);
        const Outcome fetch = runJob(new DavItemFetchJob(item(m_otherName->url(u"/dav/a.ics"_s))));
        OrvelIO::setPeerVerificationEnabled(true);
        QVERIFY2(fetch.error == 0, qPrintable(fetch.detail));
        QCOMPARE(m_otherName->requests.size(), 1);
        const Outcome again = runJob(new DavItemFetchJob(item(m_otherName->url(u"/dav/a.ics"_s))));
        QCOMPARE(again.transferCode, int(OrvelIO::TlsFailure));
    }

    // A server that requires a client certificate (Python's TLS stack,
    // which refuses with an alert as real servers do).
    void clientCertificate_data()
    {
        QTest::addColumn<bool>("given");
        QTest::newRow("none") << false;
        QTest::newRow("given") << true;
    }

    void clientCertificate()
    {
        QFETCH(bool, given);
        TestPki pki;
        QVERIFY(pki.create());
        TlsServerProcess server;
        QVERIFY(server.start(pki));
        OrvelIO::addCaCertificates({ pki.certificate(u"ca.crt"_s) });
        if (given) {
            OrvelIO::setClientCertificate({ pki.certificate(u"client.crt"_s) }, pki.key(u"client.key"_s));
        }
        QUrl url = m_server->url(u"/dav/a.ics"_s);
        url.setPort(server.port());
        const Outcome fetch = runJob(new DavItemFetchJob(item(url)));
        OrvelIO::setClientCertificate({}, QSslKey());
        QCOMPARE(fetch.results, 1);
        if (given) {
            QVERIFY2(fetch.error == 0, qPrintable(fetch.detail));
            QTRY_COMPARE(server.requests(), QStringList { u"GET /dav/a.ics alice"_s });
            return;
        }
        QCOMPARE(fetch.error, int(ErrRequest));
        QCOMPARE(fetch.transferCode, int(OrvelIO::TlsRefused));
        QVERIFY2(fetch.detail.contains(u"client certificate"_s), qPrintable(fetch.detail));
        QVERIFY2(fetch.detail.contains(u"alert"_s), qPrintable(fetch.detail)); // the TLS library's reason
        QVERIFY(!fetch.errorText.contains(password));
        QVERIFY(server.requests().isEmpty());
    }

    void keyOfCertificate()
    {
        TestPki pki;
        QVERIFY(pki.create());
        QString reason;
        QVERIFY2(
            OrvelIO::isKeyOfCertificate(pki.certificate(u"client.crt"_s), pki.key(u"client.key"_s), &reason),
            qPrintable(reason));
        QVERIFY(
            !OrvelIO::isKeyOfCertificate(pki.certificate(u"client.crt"_s), pki.key(u"other.key"_s), &reason));
        QVERIFY(!reason.isEmpty());
        QVERIFY(!OrvelIO::isKeyOfCertificate(pki.certificate(u"client.crt"_s), QSslKey(), &reason));
    }
};

QTEST_GUILESS_MAIN(TestTlsJobs)
#include "tst_tlsjobs.moc"
