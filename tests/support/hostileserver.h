// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include "scriptedserver.h"

#include <QByteArray>
#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>

namespace QuenorTest {

/*
 * A loopback HTTP/1.1 server that plays a server which lies or never ends.
 * A test's handler computes each answer from the request. A body can be
 * produced as it goes, chunk by chunk, for as long as the generator gives
 * more: an endless listing or a 200 MB item costs the server no memory,
 * and it stops making chunks once the client closes the connection.
 */
class HostileServer : public QObject
{
    Q_OBJECT
public:
    struct Answer
    {
        int status = 207;
        QByteArray reason = "Multi-Status";
        HeaderList headers; // Content-Type and the like; framing is added
        QByteArray body; // sent first
        // Called with 0, 1, 2, ... for the chunks after `body`; an empty
        // chunk ends the answer. Unset: `body` alone, with Content-Length.
        std::function<QByteArray(qint64 index)> generate;
        // Waits this long between two chunks (0: as fast as the client takes them).
        int intervalMs = 0;
    };
    using Handler = std::function<Answer(const RecordedRequest &request)>;

    explicit HostileServer(Handler handler, QObject *parent = nullptr);
    ~HostileServer() override;

    bool listen(); // 127.0.0.1, port 0
    QUrl url(const QString &path = QStringLiteral("/")) const;

    QList<RecordedRequest> requests() const;
    // Body bytes written for generated answers, all connections.
    qint64 generatedBytes() const;
    // Generated answers that ended because the client closed the connection.
    int abandonedAnswers() const;

    // A multistatus answer for `body` ("<d:multistatus xmlns:d=...>" and its end added).
    static Answer multistatus(const QByteArray &responses, const QByteArray &namespaces = QByteArray());

private:
    class Private;
    std::unique_ptr<Private> const d;
};

} // namespace QuenorTest
