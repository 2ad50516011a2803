// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QJsonObject>
#include <QString>

#include <memory>

namespace QuenorTest {

/*
 * The DNS server of dnsserver.py on 127.0.0.1 with a free port, answering
 * SRV and TXT questions from `zone` (see the script for its form) until the
 * object goes.
 */
class DnsTestServer
{
public:
    DnsTestServer();
    ~DnsTestServer();

    bool start(const QJsonObject &zone, QString *whyNot = nullptr);
    quint16 port() const;
    // "127.0.0.1:PORT", as --dns-server takes it.
    QString address() const;

private:
    class Private;
    std::unique_ptr<Private> const d;
};

} // namespace QuenorTest
