// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "requestgate_p.h"

#include "values/davlogging_p.h"

#include <Orvel/orvelio.h>

#include <QHash>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {

QHash<QString, std::weak_ptr<RequestGate>> &gates()
{
    thread_local QHash<QString, std::weak_ptr<RequestGate>> perThread;
    return perThread;
}

QString originKey(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme + "://"_L1 + url.host().toLower() + u':'
        + QString::number(url.port(scheme == "https"_L1 ? 443 : 80));
}

} // namespace

RequestGate::Ticket::Ticket(const std::shared_ptr<RequestGate> &gate, quint64 round)
    : m_gate(gate), m_round(round)
{ }

RequestGate::Ticket::~Ticket()
{
    if (const std::shared_ptr<RequestGate> gate = m_gate.lock())
        gate->release(m_round);
}

std::shared_ptr<RequestGate> RequestGate::forOrigin(const QUrl &url, int limit)
{
    const QString key = originKey(url);
    if (std::shared_ptr<RequestGate> gate = gates().value(key).lock())
        return gate;
    std::shared_ptr<RequestGate> gate(new RequestGate(url, std::max(limit, 1)));
    gate->m_self = gate;
    gates().insert(key, gate);
    return gate;
}

RequestGate::RequestGate(const QUrl &origin, int limit)
    : m_origin(
        origin.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment))
    , m_key(originKey(origin))
    , m_limit(limit)
    , m_window(limit)
    , m_overloads(OrvelIO::overloadAnswers(m_origin))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        grant();
    });
}

RequestGate::~RequestGate()
{
    const auto found = gates().constFind(m_key);
    if (found != gates().cend() && found->expired())
        gates().erase(found);
}

void RequestGate::acquire(QObject *context, Granted granted)
{
    m_waiting.append({ QPointer<QObject>(context), std::move(granted) });
    schedule();
}

void RequestGate::release(quint64 round)
{
    --m_inFlight;
    learn(round);
    schedule();
}

void RequestGate::learn(quint64 round)
{
    std::chrono::milliseconds wait(0);
    const quint64 overloads = OrvelIO::overloadAnswers(m_origin, &wait);
    if (overloads == m_overloads) {
        // Slowly back to the limit: one more per window of good answers to
        // requests sent since the last halving.
        if (round == m_round && m_window < m_limit && ++m_goodAnswers >= m_window) {
            ++m_window;
            m_goodAnswers = 0;
        }
        return;
    }
    m_overloads = overloads;
    // Requests sent before the last halving saw the server as it was then.
    if (round == m_round) {
        m_window = std::max(1, m_window / 2);
        m_goodAnswers = 0;
        ++m_round;
        qCDebug(QUENOR_LOG) << "busy server" << m_key << "- requests at a time now" << m_window;
    }
    if (wait.count() > 0)
        m_timer.start(wait);
}

void RequestGate::schedule()
{
    // From the event loop: a caller is never called back inside acquire(),
    // nor inside the release of a ticket it is giving back.
    if (!m_timer.isActive())
        m_timer.start(0);
}

void RequestGate::grant()
{
    const std::shared_ptr<RequestGate> self = m_self.lock();
    while (self && m_inFlight < m_window && !m_waiting.isEmpty()) {
        Waiter waiter = m_waiting.takeFirst();
        if (!waiter.context)
            continue;
        ++m_inFlight;
        waiter.granted(std::unique_ptr<Ticket>(new Ticket(self, m_round)));
    }
}

} // namespace Quenor
