// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QUrl>

#include <functional>
#include <memory>

namespace QuenorTest {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// One request as the server received it.
struct RecordedRequest
{
    QByteArray method;
    QByteArray target; // the request target as sent, e.g. "/cal/a%20b/?x=1"
    QByteArray path() const; // target without query, percent-decoded
    HeaderList headers; // in the order received, names as sent
    QByteArray body;
    int connection = 0; // which connection it came on: 1 for the first one accepted, and so on
    int inFlight = 0; // requests in flight when it arrived in full, itself included
    qint64 receivedMs = 0; // when it arrived in full, in ms since the server was made
    // The value of the first header of that name (case-insensitive), or a null array.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
};

// One canned answer.
struct CannedResponse
{
    enum Action {
        Answer, // status line, headers, body
        CloseWithoutAnswer, // read the request, then close the connection
        NeverAnswer, // read the request, then keep the connection open and silent
        CloseAfterHeaders, // send the headers (with Content-Length), then close
        CutBody, // announce the full Content-Length, send half the body, close
        Drip, // send the answer dripBytes at a time, every dripIntervalMs
    };
    int status = 200;
    QByteArray reason; // empty: the usual phrase for the status
    HeaderList headers; // Content-Length is added unless present
    QByteArray body;
    Action action = Answer;
    int delayMs = 0; // wait this long before acting
    int dripIntervalMs = 10;
    int dripBytes = 1;

    static CannedResponse multistatus(const QByteArray &body); // 207, text/xml; charset=utf-8
};

/*
 * An HTTP/1.1 server on 127.0.0.1 with a random port. Tests queue canned
 * answers and read back every request received. Answers are handed out in
 * queue order, except that an answer queued with a matcher goes to the first
 * request it matches. A request with no answer left gets 500 "no canned
 * answer" (and is recorded all the same). Keep-alive is supported.
 */
class ScriptedServer : public QObject
{
    Q_OBJECT
public:
    using Matcher = std::function<bool(const RecordedRequest &)>;

    explicit ScriptedServer(QObject *parent = nullptr);
    ~ScriptedServer() override;

    bool listen(); // 127.0.0.1, port 0
    quint16 port() const;
    // http://127.0.0.1:PORT/path, with user information when given.
    QUrl url(const QString &path = QStringLiteral("/"), const QString &user = QString(),
        const QString &password = QString()) const;

    void enqueue(const CannedResponse &response);
    void enqueue(int status, const QByteArray &body = QByteArray(), const HeaderList &headers = {});
    // Answers the first request for which `matcher` returns true.
    void enqueueFor(const Matcher &matcher, const CannedResponse &response);
    // Matcher on method and percent-decoded path.
    static Matcher matching(const QByteArray &method, const QByteArray &path);

    QList<RecordedRequest> requests() const;
    int requestCount() const;
    // Spins the event loop until `count` requests arrived or the time is up.
    bool waitForRequests(int count, int timeoutMs = 5000);
    void setChallengeAnonymous(bool challenge);
    int challengedRequests() const;
    // Connections the client closed (or reset) before the server did.
    int clientClosedConnections() const;
    // Whether the client closed (or reset) connection `id` (RecordedRequest::connection) before
    // the server did.
    bool clientClosed(int id) const;
    // The most requests that were in flight at one time: received in full and
    // not yet answered (nor their connection closed).
    int mostInFlight() const;
    // Number of answers still queued.
    int pendingResponses() const;

    // Drops queued answers and recorded requests, closes open connections.
    void reset();

Q_SIGNALS:
    void requestReceived(const QuenorTest::RecordedRequest &request);

private:
    class Private;
    std::unique_ptr<Private> const d;
};

} // namespace QuenorTest
