// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

namespace Quenor {

/*
 * How many of the sync engine's requests may be in flight to one origin
 * (scheme, host, port) at a time. Every job of a thread that talks to the
 * origin shares its gate while one of them holds it, so the collections of
 * an account and the uploads within each add up to the limit, not to a
 * product of limits.
 *
 * The window starts at the limit. A 503 or 429 from the origin halves it
 * (once per window: answers to requests sent before the halving do not
 * halve it again) and holds new requests back for as long as a Retry-After
 * asks; every window's worth of good answers after that opens it by one
 * again, up to the limit.
 */
class RequestGate : public QObject
{
public:
    // A place in the window; gives it back when it goes.
    class Ticket
    {
    public:
        ~Ticket();
        Ticket(const Ticket &) = delete;
        Ticket &operator=(const Ticket &) = delete;

    private:
        friend class RequestGate;
        Ticket(const std::shared_ptr<RequestGate> &gate, quint64 round);
        std::weak_ptr<RequestGate> m_gate;
        quint64 m_round;
    };
    using Granted = std::function<void(std::unique_ptr<Ticket>)>;

    // The gate of the origin of `url` on the calling thread: the one in use
    // (whose limit then stands), else a new one with `limit` (at least 1).
    static std::shared_ptr<RequestGate> forOrigin(const QUrl &url, int limit);

    ~RequestGate() override;

    // Calls `granted` from the event loop once a place is free, in the order
    // asked; not at all once `context` is gone.
    void acquire(QObject *context, Granted granted);

    int limit() const { return m_limit; }
    int window() const { return m_window; }
    int inFlight() const { return m_inFlight; }

private:
    RequestGate(const QUrl &origin, int limit);
    void release(quint64 round);
    // Takes in the 503 and 429 answers the transfer layer counted.
    void learn(quint64 round);
    void schedule();
    void grant();

    struct Waiter
    {
        QPointer<QObject> context;
        Granted granted;
    };

    std::weak_ptr<RequestGate> m_self;
    QUrl m_origin;
    QString m_key;
    int m_limit;
    int m_window;
    int m_inFlight = 0;
    int m_goodAnswers = 0; // since the window last changed
    quint64 m_overloads = 0; // the transfer layer's count last seen
    quint64 m_round = 0; // bumped by each halving
    QList<Waiter> m_waiting;
    QTimer m_timer; // grants from the event loop, or after a Retry-After
};

} // namespace Quenor
