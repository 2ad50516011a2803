// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "hostileserver.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace QuenorTest {

namespace {
// What waits in a socket's buffer before the next chunk is made.
constexpr qint64 writeAhead = 256 * 1024;
} // namespace

class HostileServer::Private
{
public:
    struct Connection
    {
        QPointer<QTcpSocket> socket;
        QByteArray buffer;
        Answer answer; // the generated answer in progress
        qint64 nextChunk = -1; // -1: none in progress
        bool waiting = false; // for the next paced chunk
    };

    Handler handler;
    QTcpServer server;
    QList<RecordedRequest> requests;
    qint64 generated = 0;
    int abandoned = 0;

    void readRequests(const std::shared_ptr<Connection> &connection);
    void pump(const std::shared_ptr<Connection> &connection);
};

void HostileServer::Private::readRequests(const std::shared_ptr<Connection> &c)
{
    while (c->socket && c->nextChunk < 0) {
        const qsizetype end = c->buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            return;
        }
        const QList<QByteArray> lines = c->buffer.left(end).split('\n');
        RecordedRequest request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) {
                continue;
            }
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({ name, value });
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                length = value.toLongLong();
            }
        }
        if (c->buffer.size() < end + 4 + length) {
            return;
        }
        request.body = c->buffer.mid(end + 4, length);
        c->buffer.remove(0, end + 4 + length);
        requests.append(request);

        Answer answer = handler(request);
        QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + answer.reason + "\r\n";
        for (const auto &[name, value] : std::as_const(answer.headers)) {
            head += name + ": " + value + "\r\n";
        }
        if (!answer.generate) {
            head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n\r\n";
            c->socket->write(head + answer.body);
            continue;
        }
        head += "Transfer-Encoding: chunked\r\n\r\n";
        if (!answer.body.isEmpty()) {
            head += QByteArray::number(answer.body.size(), 16) + "\r\n" + answer.body + "\r\n";
        }
        c->socket->write(head);
        c->answer = std::move(answer);
        c->nextChunk = 0;
        pump(c);
    }
}

void HostileServer::Private::pump(const std::shared_ptr<Connection> &c)
{
    if (c->answer.intervalMs > 0) {
        if (c->waiting || !c->socket || c->nextChunk < 0) {
            return;
        }
        c->waiting = true;
        QTimer::singleShot(c->answer.intervalMs, c->socket, [this, c] {
            c->waiting = false;
            if (!c->socket || c->nextChunk < 0) {
                return;
            }
            const QByteArray chunk = c->answer.generate(c->nextChunk++);
            if (chunk.isEmpty()) {
                c->socket->write("0\r\n\r\n");
                c->nextChunk = -1;
                c->answer = Answer();
                readRequests(c);
                return;
            }
            generated += chunk.size();
            c->socket->write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
            pump(c);
        });
        return;
    }
    while (c->socket && c->nextChunk >= 0 && c->socket->bytesToWrite() < writeAhead) {
        const QByteArray chunk = c->answer.generate(c->nextChunk++);
        if (chunk.isEmpty()) {
            c->socket->write("0\r\n\r\n");
            c->nextChunk = -1;
            c->answer = Answer();
            readRequests(c);
            return;
        }
        generated += chunk.size();
        c->socket->write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
    }
}

HostileServer::HostileServer(Handler handler, QObject *parent) : QObject(parent), d(new Private)
{
    d->handler = std::move(handler);
    connect(&d->server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = d->server.nextPendingConnection()) {
            auto c = std::make_shared<Private::Connection>();
            c->socket = socket;
            connect(socket, &QTcpSocket::readyRead, this, [this, c] {
                c->buffer += c->socket->readAll();
                d->readRequests(c);
            });
            connect(socket, &QTcpSocket::bytesWritten, this, [this, c] {
                d->pump(c);
            });
            connect(socket, &QTcpSocket::disconnected, this, [this, c] {
                if (c->nextChunk >= 0) {
                    ++d->abandoned;
                }
                c->nextChunk = -1;
                c->answer = Answer();
                c->socket->deleteLater();
            });
        }
    });
}

HostileServer::~HostileServer()
{
    // A socket that closes while the server goes would call back into a
    // half-destroyed object.
    for (QTcpSocket *socket : d->server.findChildren<QTcpSocket *>())
        socket->disconnect(this);
}

bool HostileServer::listen()
{
    return d->server.listen(QHostAddress::LocalHost, 0);
}

QUrl HostileServer::url(const QString &path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(d->server.serverPort());
    url.setPath(path, QUrl::TolerantMode);
    return url;
}

QList<RecordedRequest> HostileServer::requests() const
{
    return d->requests;
}

qint64 HostileServer::generatedBytes() const
{
    return d->generated;
}

int HostileServer::abandonedAnswers() const
{
    return d->abandoned;
}

HostileServer::Answer HostileServer::multistatus(const QByteArray &responses, const QByteArray &namespaces)
{
    Answer answer;
    answer.headers = { { "Content-Type", "text/xml; charset=utf-8" } };
    answer.body = R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" )" + namespaces + '>'
        + responses + "</d:multistatus>";
    return answer;
}

} // namespace QuenorTest
