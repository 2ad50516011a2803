#pragma once

#include <Orvel/orvelio.h>

#include <optional>

namespace OrvelIO {

class JobPrivate
{
public:
    enum class Operation { Delete, Get, Put, PropFind, Report, PropPatch };

    JobPrivate(Operation operation, const QUrl &url, const QByteArray &body = QByteArray(),
        const QString &depth = QString());
    virtual ~JobPrivate();

    Job *q_ptr = nullptr;
    Q_DECLARE_PUBLIC(Job)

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
};

} // namespace OrvelIO
