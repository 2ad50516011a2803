// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "scriptedserver.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace QuenorTest {

// Runs a loopback HTTP/1.1 server whose answers a test queues beforehand. Bytes from a socket go
// through the connection's RequestParser; a complete request is recorded, put in the connection's
// waiting list and answered in order by processNext(), which takes a canned response and lets
// act() send, delay, cut or drip it. done() then moves on to the next waiting request, or close()
// ends the connection. Queue, records and counters are shared by the connections and cleared by
// reset().
QByteArray RecordedRequest::path() const
{
    const qsizetype query = target.indexOf('?');
    return QByteArray::fromPercentEncoding(query < 0 ? target : target.left(query));
}

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &[headerName, value] : headers) {
        // The first field of that name wins. A missing field and an empty value look the same
        // here; hasHeader() tells them apart.
        if (headerName.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return QByteArray();
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

CannedResponse CannedResponse::multistatus(const QByteArray &body)
{
    CannedResponse response;
    response.status = 207;
    response.headers = { { "Content-Type", "text/xml; charset=utf-8" } };
    response.body = body;
    return response;
}

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 207:
        return "Multi-Status";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 412:
        return "Precondition Failed";
    case 415:
        return "Unsupported Media Type";
    case 423:
        return "Locked";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 507:
        return "Insufficient Storage";
    default:
        // Any status not listed still gets a non-empty phrase; a response's own reason takes
        // precedence over this table.
        return "Status";
    }
}

bool hasHeaderIn(const HeaderList &headers, const QByteArray &name)
{
    for (const auto &entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

bool announcesClose(const CannedResponse &response)
{
    for (const auto &[name, value] : response.headers) {
        if (name.compare("Connection", Qt::CaseInsensitive) == 0 && value.toLower().contains("close")) {
            return true;
        }
    }
    return false;
}

// Status line and header block, ending with the empty line.
QByteArray serializeHead(const CannedResponse &response)
{
    // A reason set on the response replaces the standard phrase, so a test can send any text in
    // the status line.
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
        + (response.reason.isEmpty() ? reasonPhrase(response.status) : response.reason) + "\r\n";
    for (const auto &[name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
    }
    // RFC 9110, 8.6: no Content-Length on 1xx and 204 answers; 304 carries none here either.
    const bool bodyless = response.status < 200 || response.status == 204 || response.status == 304;
    // A length or transfer coding given by the test is left alone, even if it does not fit the
    // body. With Transfer-Encoding set, the body must already be in chunked form, as it is written
    // unchanged.
    if (!bodyless && !hasHeaderIn(response.headers, "Content-Length")
        && !hasHeaderIn(response.headers, "Transfer-Encoding")) {
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    }
    head += "\r\n";
    return head;
}

// Incremental HTTP/1.1 request parser for one connection.
class RequestParser
{
public:
    // NeedMore keeps the progress made, so the next call goes on with newly arrived bytes.
    // Complete leaves bytes of a following request in the buffer. After Malformed the caller
    // closes the connection and does not parse again.
    enum class Outcome { NeedMore, Complete, Malformed };

    // Consumes bytes from `buffer`; on Complete, `request` holds the request.
    Outcome parse(QByteArray &buffer, RecordedRequest &request)
    {
        if (m_state == State::Head) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                // The head is taken from the buffer only when whole, so an endless one would pile
                // up there; past 1 MiB it is given up.
                return buffer.size() > 1024 * 1024 ? Outcome::Malformed : Outcome::NeedMore;
            }
            const QByteArray head = buffer.left(end);
            buffer.remove(0, end + 4);
            if (!parseHead(head)) {
                return Outcome::Malformed;
            }
            // Chunked coding is asked first and so overrides a Content-Length sent along with it.
            // With neither, the request has no body and is complete at once.
            if (m_chunked) {
                m_state = State::ChunkSize;
            } else if (m_contentLength > 0) {
                m_state = State::FixedBody;
            } else {
                return finish(request);
            }
        }
        for (;;) {
            switch (m_state) {
            case State::Head:
                return Outcome::Malformed; // not reached
            case State::FixedBody: {
                const qsizetype wanted = m_contentLength - m_current.body.size();
                // Takes no more than the body still lacks: of a 10-byte body with 4 bytes present
                // and 8 in the buffer, 6 are taken and 2 stay for the next request.
                const qsizetype taken = qMin(wanted, buffer.size());
                m_current.body += buffer.left(taken);
                buffer.remove(0, taken);
                if (m_current.body.size() < m_contentLength) {
                    return Outcome::NeedMore;
                }
                return finish(request);
            }
            case State::ChunkSize: {
                const qsizetype eol = buffer.indexOf("\r\n");
                if (eol < 0) {
                    return Outcome::NeedMore;
                }
                QByteArray sizeText = buffer.left(eol);
                buffer.remove(0, eol + 2);
                const qsizetype extension = sizeText.indexOf(';');
                // A chunk extension is cut off before the number is read: "1a;x=y" gives
                // hexadecimal 1a, a chunk of 26 bytes.
                if (extension >= 0) {
                    sizeText.truncate(extension);
                }
                bool ok = false;
                m_chunkRemaining = sizeText.trimmed().toLongLong(&ok, 16);
                // The number parser accepts a minus sign, hence the separate check for a negative
                // size.
                if (!ok || m_chunkRemaining < 0) {
                    return Outcome::Malformed;
                }
                // A chunk of size zero ends the data; what follows is the trailer, not another
                // chunk.
                m_state = m_chunkRemaining == 0 ? State::Trailer : State::ChunkData;
                break;
            }
            case State::ChunkData: {
                // Zero is possible on entry: the data was complete in an earlier call, but the
                // line end after it had not arrived yet.
                if (m_chunkRemaining > 0) {
                    const qsizetype taken = qMin<qsizetype>(m_chunkRemaining, buffer.size());
                    m_current.body += buffer.left(taken);
                    buffer.remove(0, taken);
                    m_chunkRemaining -= taken;
                    if (m_chunkRemaining > 0) {
                        return Outcome::NeedMore;
                    }
                }
                // Both bytes of the line end are needed before judging it; a lone carriage return
                // at the end of a read is no error.
                if (buffer.size() < 2) {
                    return Outcome::NeedMore;
                }
                if (!buffer.startsWith("\r\n")) {
                    return Outcome::Malformed;
                }
                buffer.remove(0, 2);
                m_state = State::ChunkSize;
                break;
            }
            case State::Trailer: {
                // Trailer fields until the empty line (RFC 9112, 7.1.2).
                const qsizetype eol = buffer.indexOf("\r\n");
                if (eol < 0) {
                    return Outcome::NeedMore;
                }
                const QByteArray line = buffer.left(eol);
                buffer.remove(0, eol + 2);
                // Other trailer lines are read and discarded, one per pass of the loop; they do
                // not reach the recorded headers.
                if (line.isEmpty()) {
                    return finish(request);
                }
                break;
            }
            }
        }
    }

    bool expectsContinue() const { return m_expectContinue; }
    // True once a head was accepted and until finish(), so together with NeedMore it means that
    // the rest of a body is awaited.
    bool inBody() const { return m_state != State::Head; }

private:
    enum class State { Head, FixedBody, ChunkSize, ChunkData, Trailer };

    bool parseHead(const QByteArray &head)
    {
        // What the previous request left must go first, or its length and chunked flag would apply
        // to a request that names neither.
        m_current = RecordedRequest();
        m_contentLength = 0;
        m_chunked = false;
        m_expectContinue = false;
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        // Exactly three parts parted by single spaces are accepted; a doubled space yields an
        // empty fourth part and makes the request malformed.
        if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1.")) {
            return false;
        }
        m_current.method = requestLine.at(0);
        m_current.target = requestLine.at(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // Splitting at line feeds leaves a carriage return on each line but the last, whose
            // own was part of the terminator.
            const QByteArray line = lines.at(i).endsWith('\r') ? lines.at(i).chopped(1) : lines.at(i);
            const qsizetype colon = line.indexOf(':');
            // Refuses lines without a colon and lines with an empty name, which also covers an
            // empty line.
            if (colon <= 0) {
                return false;
            }
            const QByteArray name = line.left(colon);
            const QByteArray value = line.mid(colon + 1).trimmed();
            m_current.headers.append({ name, value });
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                bool ok = false;
                m_contentLength = value.toLongLong(&ok);
                if (!ok || m_contentLength < 0) {
                    return false;
                }
            } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
                m_chunked = value.toLower().contains("chunked");
            } else if (name.compare("Expect", Qt::CaseInsensitive) == 0) {
                m_expectContinue = value.compare("100-continue", Qt::CaseInsensitive) == 0;
            }
        }
        // HTTP/1.0 closes after the answer by default and later 1.x versions stay open; a
        // Connection field overrides either, and close wins if both words are there.
        m_closeAfter = requestLine.at(2) == "HTTP/1.0";
        const QByteArray connection = m_current.header("Connection").toLower();
        if (connection.contains("close")) {
            m_closeAfter = true;
        } else if (connection.contains("keep-alive")) {
            m_closeAfter = false;
        }
        return true;
    }

    Outcome finish(RecordedRequest &request)
    {
        // The member is assigned anew after the move, since a moved-from object has no defined
        // content to build the next request on.
        request = std::move(m_current);
        m_current = RecordedRequest();
        m_state = State::Head;
        m_expectContinue = false;
        // Handed out only with a complete request; the caller must read it before parsing on, as
        // the next finish() overwrites it.
        lastWantsClose = m_closeAfter;
        return Outcome::Complete;
    }

public:
    bool lastWantsClose = false;

private:
    State m_state = State::Head;
    RecordedRequest m_current;
    qint64 m_contentLength = 0;
    qint64 m_chunkRemaining = 0;
    bool m_chunked = false;
    bool m_expectContinue = false;
    bool m_closeAfter = false;
};

// One queued answer. It is removed when handed out, so it serves a single request.
struct QueuedResponse
{
    ScriptedServer::Matcher matcher; // empty: hand out in queue order
    CannedResponse response;
};

} // namespace

class ScriptedServer::Private
{
public:
    // State of one client connection. The socket's handlers and pending timers share ownership of
    // it, so it can outlive its entry in the connections list; the guarded socket pointer turns
    // null once the socket is deleted.
    struct Connection
    {
        QPointer<QTcpSocket> socket;
        QByteArray buffer;
        RequestParser parser;
        QList<std::pair<RecordedRequest, bool>> waiting; // parsed, not yet answered; bool: close after
        bool busy = false; // an answer is being delayed or dripped
        bool continueSent = false;
        bool closed = false; // closing or closed: answer nothing more
        int id = 0;
        int open = 0; // requests received and not yet answered
    };

    void opened(Connection &connection)
    {
        ++connection.open;
        // The server-wide count is raised before the comparison, so the peak includes the new
        // request.
        mostInFlight = std::max(mostInFlight, ++inFlight);
    }
    void answered(Connection &connection, int count)
    {
        // Several paths release requests. After close() has released all of them, the disconnected
        // handler calls again with an open count of 0, and the limit keeps inFlight from falling
        // below the true number.
        count = std::min(count, connection.open);
        connection.open -= count;
        inFlight -= count;
    }

    explicit Private(ScriptedServer *q) : q(q) { clock.start(); }

    void onNewConnection()
    {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            auto connection = std::make_shared<Connection>();
            connection->socket = socket;
            connection->id = ++connectionsAccepted;
            connections.append(connection);
            // The server object is the context of both handlers, which lets reset() and the
            // destructor detach them with disconnect(this).
            QObject::connect(socket, &QTcpSocket::readyRead, q, [this, connection] {
                onReadyRead(connection);
            });
            QObject::connect(socket, &QTcpSocket::disconnected, q, [this, connection] {
                // closed is set when this side ends the connection, so only a close that came from
                // the client is counted and its id kept.
                if (!connection->closed) {
                    ++clientClosed;
                    clientClosedIds.insert(connection->id);
                }
                // Requests the client gave up on no longer count as in flight.
                answered(*connection, connection->open);
                connections.removeAll(connection);
                if (connection->socket) {
                    connection->socket->deleteLater();
                }
            });
        }
    }

    void onReadyRead(const std::shared_ptr<Connection> &connection)
    {
        if (!connection->socket || connection->closed) {
            return;
        }
        connection->buffer += connection->socket->readAll();
        // One read may bring several pipelined requests; the loop goes on until the parser runs
        // out of bytes or the connection is closed.
        for (;;) {
            RecordedRequest request;
            const auto outcome = connection->parser.parse(connection->buffer, request);
            if (outcome == RequestParser::Outcome::NeedMore) {
                // RFC 9110, 10.1.1: tell a client waiting for it to send the body.
                if (connection->parser.inBody() && connection->parser.expectsContinue()
                    && !connection->continueSent) {
                    // Sent once per request, although a body arriving in pieces leads here several
                    // times. The flag falls when the request is complete.
                    connection->continueSent = true;
                    connection->socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                }
                return;
            }
            if (outcome == RequestParser::Outcome::Malformed) {
                CannedResponse bad;
                bad.status = 400;
                bad.body = "malformed request";
                bad.headers = { { "Connection", "close" } };
                connection->socket->write(serializeHead(bad) + bad.body);
                // Sends what was just written, drops the requests still waiting and marks the
                // connection closed, so later bytes are ignored.
                close(connection);
                return;
            }
            connection->continueSent = false;
            request.connection = connection->id;
            // Must come before inFlight is copied, so the request counts itself: one that arrives
            // alone records 1.
            opened(*connection);
            request.inFlight = inFlight;
            request.receivedMs = clock.elapsed();
            // A request due for a 401 is neither recorded nor signalled, though it does count as
            // in flight.
            if (!isChallenged(request)) {
                recorded.append(request);
                Q_EMIT q->requestReceived(request);
            }
            connection->waiting.append({ request, connection->parser.lastWantsClose });
            processNext(connection);
            // Answering may have closed the connection, for instance after "Connection: close";
            // requests left in the buffer are then not looked at.
            if (!connection->socket || connection->closed) {
                return;
            }
        }
    }

    bool isChallenged(const RecordedRequest &request) const
    {
        return challengeAnonymous && !request.hasHeader("Authorization");
    }

    CannedResponse takeResponseFor(const RecordedRequest &request)
    {
        // Answers with a matcher go first, in queue order, then those without. With a plain A
        // queued before a matching B, the request gets B and A is left for a later one.
        for (qsizetype i = 0; i < queue.size(); ++i) {
            if (queue.at(i).matcher && queue.at(i).matcher(request)) {
                return queue.takeAt(i).response;
            }
        }
        for (qsizetype i = 0; i < queue.size(); ++i) {
            if (!queue.at(i).matcher) {
                return queue.takeAt(i).response;
            }
        }
        // An empty queue, or one whose matchers all refuse, gives this 500 instead of silence, so
        // the client does not hang.
        CannedResponse fallback;
        fallback.status = 500;
        fallback.headers = { { "Content-Type", "text/plain" } };
        fallback.body = "no canned answer";
        return fallback;
    }

    // Answers the oldest waiting request of the connection unless one is in progress.
    void processNext(const std::shared_ptr<Connection> &connection)
    {
        // Only one answer is in progress per connection, which keeps pipelined answers in the
        // order of their requests.
        if (connection->busy || connection->closed || connection->waiting.isEmpty() || !connection->socket) {
            return;
        }
        // No structured binding: clang 14 cannot capture one in a lambda.
        const auto waiting = connection->waiting.takeFirst();
        const RecordedRequest &request = waiting.first;
        const bool closeAfter = waiting.second;
        CannedResponse response;
        // The challenge is made up here and takes nothing from the queue; the canned answer waits
        // for the request with credentials.
        if (isChallenged(request)) {
            ++challenged;
            response.status = 401;
            response.headers = { { "WWW-Authenticate", "Basic realm=\"scripted\"" } };
        } else {
            response = takeResponseFor(request);
        }
        // Set before any delay, so a request arriving meanwhile waits its turn. The response has
        // already left the queue and cannot go to another connection.
        connection->busy = true;
        if (response.delayMs > 0) {
            // Bound to the socket: if that is deleted before the delay is over, the timer does not
            // fire.
            QTimer::singleShot(
                response.delayMs, connection->socket.data(), [this, connection, response, closeAfter] {
                    act(connection, response, closeAfter);
                });
        } else {
            act(connection, response, closeAfter);
        }
    }

    void act(const std::shared_ptr<Connection> &connection, const CannedResponse &response, bool closeAfter)
    {
        QTcpSocket *socket = connection->socket;
        // Checked again because the connection may have ended during the delay.
        if (!socket || connection->closed) {
            return;
        }
        switch (response.action) {
        case CannedResponse::Answer:
            socket->write(serializeHead(response) + response.body);
            done(connection, closeAfter || announcesClose(response));
            return;
        case CannedResponse::CloseWithoutAnswer:
            close(connection);
            return;
        // The request stays counted in inFlight until the connection ends or reset() is called.
        case CannedResponse::NeverAnswer:
            // Stays busy: later requests on this connection are never answered either.
            return;
        case CannedResponse::CloseAfterHeaders: {
            CannedResponse withLength = response;
            if (!hasHeaderIn(withLength.headers, "Content-Length")) {
                // At least one byte is announced, so the answer is visibly incomplete even with an
                // empty body. A length set by the test is kept.
                withLength.headers.append(
                    { "Content-Length", QByteArray::number(qMax<qsizetype>(response.body.size(), 1)) });
            }
            socket->write(serializeHead(withLength));
            close(connection);
            return;
        }
        case CannedResponse::CutBody: {
            CannedResponse withLength = response;
            if (!hasHeaderIn(withLength.headers, "Content-Length")) {
                // A 10-byte body is announced as 10 and 5 are sent; a 1-byte body is announced as
                // 2 and none are sent. Less always arrives than this length promises.
                withLength.headers.append(
                    { "Content-Length", QByteArray::number(qMax<qsizetype>(response.body.size(), 2)) });
            }
            socket->write(serializeHead(withLength) + response.body.left(response.body.size() / 2));
            close(connection);
            return;
        }
        case CannedResponse::Drip:
            // The head is dripped as well, not just the body. At least one byte per step is
            // needed, or the rest would never shrink and the drip never end.
            drip(connection, serializeHead(response) + response.body, qMax(response.dripIntervalMs, 0),
                qMax(response.dripBytes, 1), closeAfter || announcesClose(response));
            return;
        }
    }

    // Sends one piece and schedules itself with the remainder. Ten bytes in steps of 4 go out as
    // 4, 4 and 2; one more interval later the empty rest ends the answer.
    void drip(const std::shared_ptr<Connection> &connection, const QByteArray &rest, int intervalMs,
        int bytes, bool closeAfter)
    {
        QTcpSocket *socket = connection->socket;
        if (!socket || connection->closed) {
            return;
        }
        if (rest.isEmpty()) {
            done(connection, closeAfter);
            return;
        }
        socket->write(rest.left(bytes));
        // Hands the piece to the system now, rather than leaving it in the socket's buffer until
        // control returns to the event loop.
        socket->flush();
        QTimer::singleShot(intervalMs, socket, [this, connection, rest, intervalMs, bytes, closeAfter] {
            drip(connection, rest.mid(bytes), intervalMs, bytes, closeAfter);
        });
    }

    void done(const std::shared_ptr<Connection> &connection, bool closeAfter)
    {
        // busy must fall before processNext(), which would otherwise return at once and leave the
        // waiting requests unanswered.
        connection->busy = false;
        answered(*connection, 1);
        if (closeAfter) {
            close(connection);
            return;
        }
        processNext(connection);
    }

    void close(const std::shared_ptr<Connection> &connection)
    {
        connection->busy = false;
        // Must be set before disconnectFromHost(), which can emit disconnected directly when
        // nothing is left to send; the handler would then count a close by the client.
        connection->closed = true;
        connection->waiting.clear();
        answered(*connection, connection->open);
        if (connection->socket) {
            // Sends what is buffered, then closes; `disconnected` cleans up.
            connection->socket->disconnectFromHost();
        }
    }

    ScriptedServer *const q;
    QTcpServer server;
    QList<QueuedResponse> queue;
    QList<RecordedRequest> recorded;
    QList<std::shared_ptr<Connection>> connections;
    int connectionsAccepted = 0;
    int clientClosed = 0;
    QSet<int> clientClosedIds;
    bool challengeAnonymous = false;
    // Remembers an explicit setChallengeAnonymous(false), so that a later url() with a user does
    // not turn the challenge on again.
    bool challengeDisabled = false;
    int challenged = 0;
    int inFlight = 0;
    int mostInFlight = 0;
    QElapsedTimer clock;
};

ScriptedServer::ScriptedServer(QObject *parent) : QObject(parent), d(std::make_unique<Private>(this))
{
    connect(&d->server, &QTcpServer::newConnection, this, [this] {
        d->onNewConnection();
    });
}

ScriptedServer::~ScriptedServer()
{
    const auto connections = d->connections;
    // The handlers are detached below before abort(), which would otherwise emit disconnected into
    // an object being destroyed. Deleting the sockets also drops the delay and drip timers bound
    // to them.
    d->connections.clear();
    for (const auto &connection : connections) {
        if (connection->socket) {
            connection->socket->disconnect(this);
            connection->socket->abort();
            delete connection->socket.data();
        }
    }
}

bool ScriptedServer::listen()
{
    // Port 0 lets the system pick a free one, so listen() must succeed before port() and url()
    // give a usable address.
    return d->server.listen(QHostAddress::LocalHost, 0);
}

quint16 ScriptedServer::port() const
{
    return d->server.serverPort();
}

QUrl ScriptedServer::url(const QString &path, const QString &user, const QString &password) const
{
    const QString normalized = path.startsWith(u'/') ? path : u'/' + path;
    QUrl result(u"http://127.0.0.1:"_s + QString::number(port()) + normalized, QUrl::TolerantMode);
    if (!user.isEmpty()) {
        result.setUserName(user);
        // Asking for a URL with a user has a side effect despite const: from then on requests
        // without Authorization get a 401, unless the test has switched that off.
        d->challengeAnonymous = !d->challengeDisabled;
    }
    if (!password.isEmpty()) {
        result.setPassword(password);
    }
    return result;
}

void ScriptedServer::enqueue(const CannedResponse &response)
{
    // The empty matcher marks an answer for any request, handed out only when no matcher in the
    // queue accepts.
    d->queue.append({ Matcher(), response });
}

void ScriptedServer::enqueue(int status, const QByteArray &body, const HeaderList &headers)
{
    CannedResponse response;
    response.status = status;
    response.body = body;
    response.headers = headers;
    enqueue(response);
}

void ScriptedServer::enqueueFor(const Matcher &matcher, const CannedResponse &response)
{
    // An empty matcher becomes one that accepts everything. The answer thus still ranks among the
    // matched ones, ahead of those from enqueue().
    d->queue.append({ matcher ? matcher : Matcher([](const RecordedRequest &) {
                         return true;
                     }),
        response });
}

ScriptedServer::Matcher ScriptedServer::matching(const QByteArray &method, const QByteArray &path)
{
    return [method, path](const RecordedRequest &request) {
        // The method is compared with its case, and the path without query and percent-decoded, so
        // it must be given in decoded form: "/a b", not "/a%20b".
        return request.method == method && request.path() == path;
    };
}

QList<RecordedRequest> ScriptedServer::requests() const
{
    return d->recorded;
}

int ScriptedServer::requestCount() const
{
    return int(d->recorded.size());
}

bool ScriptedServer::waitForRequests(int count, int timeoutMs)
{
    // Runs the event loop while waiting, which the server needs to read its sockets. The count is
    // the total since the last reset(), without challenged requests; false means the time ran out.
    return QTest::qWaitFor(
        [this, count] {
            return requestCount() >= count;
        },
        timeoutMs);
}

void ScriptedServer::setChallengeAnonymous(bool challenge)
{
    d->challengeAnonymous = challenge;
    // False holds against later url() calls until reset() or a call with true.
    d->challengeDisabled = !challenge;
}

int ScriptedServer::challengedRequests() const
{
    return d->challenged;
}

int ScriptedServer::clientClosedConnections() const
{
    return d->clientClosed;
}

bool ScriptedServer::clientClosed(int id) const
{
    // Takes the number a recorded request carries in its connection field.
    return d->clientClosedIds.contains(id);
}

int ScriptedServer::mostInFlight() const
{
    return d->mostInFlight;
}

int ScriptedServer::pendingResponses() const
{
    return int(d->queue.size());
}

// Back to an empty script while the server keeps listening on the same port. connectionsAccepted
// is left alone, so ids from before are not given out again.
void ScriptedServer::reset()
{
    d->queue.clear();
    d->recorded.clear();
    d->clientClosed = 0;
    d->clientClosedIds.clear();
    d->challenged = 0;
    d->mostInFlight = 0;
    d->challengeAnonymous = false;
    d->challengeDisabled = false;
    const auto connections = d->connections;
    d->connections.clear();
    for (const auto &connection : connections) {
        connection->waiting.clear();
        // Brings inFlight down by this connection's open requests; the disconnected handler that
        // would do so is detached next.
        d->answered(*connection, connection->open);
        if (connection->socket) {
            // Detached before abort(), so connections dropped here do not show up as closed by the
            // client.
            connection->socket->disconnect(this);
            connection->socket->abort();
            connection->socket->deleteLater();
        }
    }
}

} // namespace QuenorTest
