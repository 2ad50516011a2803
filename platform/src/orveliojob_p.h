// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Orvel/orvelio.h>

#include <QList>
#include <QPointer>
#include <QSslError>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace OrvelIO {

// State of one request and its redirect hops; the network work lives in
// orvelrequest.cpp.
class JobPrivate
{
public:
    enum class Operation { Delete, Get, Put, PropFind, Report, PropPatch, MkCol, MkCalendar, Post };

    JobPrivate(Operation operation, const QUrl &url, const QByteArray &body = QByteArray(),
        const QString &depth = QString());
    virtual ~JobPrivate();

    Job *q_ptr = nullptr;
    Q_DECLARE_PUBLIC(Job)

    // Set by Job: stores the outcome and emits the result.
    std::function<void(int, const QString &)> finishJob;

    const Operation operation;
    const QUrl url; // as given, with user information
    const QByteArray body;
    const QString depth;

    QMap<QString, QString> outgoing;
    QMap<QString, QString> incoming;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<qint64> maximumAnswerSize;
    std::optional<std::chrono::milliseconds> deadline;
    bool redirectionHandling = true;
    bool started = false;
    QByteArray data;
    // Takes the bodies of successful answers instead of `data`, if set.
    std::function<void(const QByteArray &)> bodyConsumer;

    // The hop in flight.
    QPointer<QNetworkReply> reply;
    QTimer inactivity; // one window of the stall check
    QTimer deadlineTimer; // the whole request
    QTimer retryTimer; // the wait of a Retry-After
    QUrl currentUrl; // never with user information
    QByteArray currentMethod;
    QByteArray currentBody;
    bool credentialsAllowed = false;
    bool challengeAnswered = false; // credentials made for a challenge of this hop went out
    bool staleRetried = false;
    bool callerAuthorization = false; // the caller's own Authorization header goes out
    bool sentAuthorization = false; // the request last sent carried an Authorization header
    QByteArray bearerToken; // the token this hop may send (empty: none for its origin)
    QByteArray sentBearer; // the token this hop sent
    bool bearerRefreshed = false; // a fresh token was taken for this hop
    bool passwordInstead = false; // the server wants the password, not the token
    bool tokenRefused = false;
    // A streamed answer is handed over a turn at a time: a server that sends
    // megabytes at once would otherwise keep the event loop from anything
    // else (other requests starting) until the whole answer was read.
    bool pumpPosted = false;
    bool replyEnded = false; // finished() came while data still waited
    int redirects = 0;
    int retries = 0; // after 503 or 429
    QList<QUrl> visited;
    QList<QSslError> sslErrors;
    qint64 windowBytes = 0; // moved in either direction in this inactivity window
    qint64 uploaded = 0;
    qint64 received = 0; // body bytes of this hop (after inflating)
    qint64 wireTaken = 0; // the same as they came, before inflating
    // Every answer is asked for gzip and inflated here as it is taken: Qt
    // would inflate a whole answer the moment it arrived, and the request
    // log would not learn what came over the wire.
    struct Inflater;
    std::unique_ptr<Inflater> inflater; // for this hop's compressed body
    bool encodingChecked = false; // this hop's Content-Encoding was looked at
    QPointer<QObject> trace; // this hop's record for the request log, if one is kept

    // The limit of each kind for this request.
    std::chrono::milliseconds inactivityLimit() const;
    qint64 answerSizeLimit() const;

    bool isDav() const;
    void begin();
    void sendHop();
    void resetHop(); // a new URL: its own authentication and retry state
    void onReadyRead();
    void onMetaDataChanged();
    // Turns the reply's flow control on for a streamed answer.
    void limitReadAhead();
    void traffic(qint64 bytes); // counts towards the stall check
    bool withinSizeLimit(qint64 announcedOrReceived); // ends the request when over the limit
    void takeBody(const QByteArray &chunk);
    // The body as sent (inflated): the size limit, then consumer or data.
    void takeDecoded(const QByteArray &chunk);
    // Whether this hop's compressed body, if any, ended properly.
    bool compressedBodyComplete() const;
    // Takes what the reply holds: at most a turn's worth for a streamed
    // answer, the rest from the event loop (see pumpPosted).
    void drainReply();
    void onFinished();
    void onTimeout();
    void onDeadline();
    bool retryAuthentication(int status); // a 401 answered with credentials: sends again
    bool retryBearer(const QByteArray &wwwAuthenticate); // the token's part of it
    bool retryAfterOverload(int status); // a 503 or 429 with Retry-After: waits, sends again
    void followRedirect(int status);
    void fillMetaData();
    void finish(int error, const QString &text);
    void finishLater(int error, const QString &text);
    void dropReply();
    QString displayUrl() const;
};

} // namespace OrvelIO
