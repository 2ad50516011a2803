#pragma once

#include <Orvel/orvelio.h>

#include <QList>
#include <QPointer>
#include <QSslError>
#include <QTimer>

#include <functional>
#include <optional>

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkReply;

namespace OrvelIO {

// State of one request and its redirect hops; the network work lives in
// orvelrequest.cpp.
class JobPrivate
{
public:
    enum class Operation { Delete, Get, Put, PropFind, Report, PropPatch };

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
    bool redirectionHandling = true;
    bool started = false;
    QByteArray data;
    // Takes the bodies of successful answers instead of `data`, if set.
    std::function<void(const QByteArray &)> bodyConsumer;

    // The hop in flight.
    QPointer<QNetworkReply> reply;
    QMetaObject::Connection authConnection;
    QTimer inactivity;
    QUrl currentUrl; // never with user information
    QByteArray currentMethod;
    QByteArray currentBody;
    bool credentialsAllowed = false;
    bool challengeAnswered = false;
    int redirects = 0;
    QList<QUrl> visited;
    QList<QSslError> sslErrors;

    bool isDav() const;
    void begin();
    void sendHop();
    void onReadyRead();
    void takeBody(const QByteArray &chunk);
    void drainReply();
    void touch(); // traffic: restart the inactivity timer
    void onFinished();
    void onTimeout();
    void onAuthenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator);
    void followRedirect(int status);
    void fillMetaData();
    void finish(int error, const QString &text);
    void finishLater(int error, const QString &text);
    void dropReply();
    QString displayUrl() const;
};

} // namespace OrvelIO
