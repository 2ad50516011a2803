// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "dnstestserver.h"

#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryFile>

using namespace Qt::StringLiterals;

namespace QuenorTest {

class DnsTestServer::Private
{
public:
    QTemporaryFile zoneFile;
    QProcess process;
    quint16 port = 0;
};

DnsTestServer::DnsTestServer() : d(std::make_unique<Private>()) { }

DnsTestServer::~DnsTestServer()
{
    if (d->process.state() != QProcess::NotRunning) {
        // Its standard input closing ends it.
        d->process.closeWriteChannel();
        if (!d->process.waitForFinished(2000)) {
            d->process.kill();
            d->process.waitForFinished(2000);
        }
    }
}

bool DnsTestServer::start(const QJsonObject &zone, QString *whyNot)
{
    auto fail = [whyNot](const QString &reason) {
        if (whyNot) {
            *whyNot = reason;
        }
        return false;
    };
    if (!d->zoneFile.open()) {
        return fail(u"cannot write the zone file"_s);
    }
    d->zoneFile.write(QJsonDocument(zone).toJson());
    d->zoneFile.flush();
    d->process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    d->process.start(u"python3"_s,
        { QStringLiteral(QUENOR_TEST_DATA_DIR "/../support/dnsserver.py"), d->zoneFile.fileName() });
    if (!d->process.waitForStarted(5000)) {
        return fail(u"python3 does not start"_s);
    }
    while (!d->process.canReadLine()) {
        if (!d->process.waitForReadyRead(5000)) {
            return fail(u"the DNS test server printed no port"_s);
        }
    }
    bool ok = false;
    d->port = d->process.readLine().trimmed().toUShort(&ok);
    return ok ? true : fail(u"the DNS test server printed no port"_s);
}

quint16 DnsTestServer::port() const
{
    return d->port;
}

QString DnsTestServer::address() const
{
    return u"127.0.0.1:%1"_s.arg(d->port);
}

} // namespace QuenorTest
