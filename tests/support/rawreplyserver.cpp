// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "rawreplyserver.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace QuenorTest {

// Waits for a whole HTTP request on each accepted socket, then writes the fixed reply as it stands
// and closes. The constructor wires this up; listen() must succeed before port() is of use. The
// request counter goes up just before the reply is written.
class RawReplyServer::Private
{
public:
    QByteArray reply;
    QTcpServer server;
    int requests = 0;
};

RawReplyServer::RawReplyServer(const QByteArray &reply, QObject *parent)
    : QObject(parent), d(std::make_unique<Private>())
{
    d->reply = reply;
    connect(&d->server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = d->server.nextPendingConnection()) {
            // Shared with the lambda, so bytes gathered over several readyRead signals live as
            // long as the connection does.
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                *buffer += socket->readAll();
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0) {
                    return;
                }
                // The body, if announced, is read before answering.
                qsizetype length = 0;
                const QList<QByteArray> lines = buffer->left(end).split('\n');
                for (const QByteArray &line : lines) {
                    if (line.toLower().startsWith("content-length:")) {
                        // The name with its colon is 15 characters long; trimming also drops the
                        // carriage return left by the split.
                        length = line.mid(15).trimmed().toLongLong();
                    }
                }
                // With the head's text ending at 60 and a length of 10, 74 bytes are needed: the
                // empty line takes 4.
                if (buffer->size() < end + 4 + length) {
                    return;
                }
                buffer->clear();
                ++d->requests;
                socket->write(d->reply);
                socket->disconnectFromHost();
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

RawReplyServer::~RawReplyServer() = default;

bool RawReplyServer::listen()
{
    return d->server.listen(QHostAddress::LocalHost, 0);
}

quint16 RawReplyServer::port() const
{
    return d->server.serverPort();
}

int RawReplyServer::requestCount() const
{
    return d->requests;
}

} // namespace QuenorTest
