// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QObject>
#include <QUrl>

#include <memory>

namespace QuenorTest {

/*
 * A loopback server that answers every request with the same raw bytes and
 * then closes the connection: for answers no well-behaved server sends
 * (a status line cut off, headers broken off half-way, no HTTP at all).
 */
class RawReplyServer : public QObject
{
    Q_OBJECT
public:
    explicit RawReplyServer(const QByteArray &reply, QObject *parent = nullptr);
    ~RawReplyServer() override;

    bool listen(); // 127.0.0.1, port 0
    quint16 port() const;
    int requestCount() const;

private:
    class Private;
    std::unique_ptr<Private> const d;
};

} // namespace QuenorTest
