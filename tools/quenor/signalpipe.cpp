// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "signalpipe.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Global because a signal handler is given no object to work on: the read end, then the write end,
// -1 while there is no pipe.
int pipeEnds[2] = { -1, -1 };
constexpr int handled[] = { SIGTERM, SIGINT, SIGHUP };

extern "C" void onSignal(int signal)
{
    // The handler may interrupt code that is about to read errno, and write() can change it.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe loses the byte: signals already waiting there say enough.
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &number, 1);
    errno = saved;
}

} // namespace

SignalPipe::SignalPipe(QObject *parent) : QObject(parent)
{
    // Non-blocking, so that the handler never waits on a full pipe and readPipe() can read until
    // it is empty.
    if (pipeEnds[0] >= 0 || ::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipeEnds[0] = pipeEnds[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalPipe::readPipe);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Last, because the handler needs the pipe to be there.
    for (const int signal : handled)
        ::sigaction(signal, &action, nullptr);
}

SignalPipe::~SignalPipe()
{
    if (!m_notifier)
        return;
    // The handlers go first, while the pipe is still open, then the notifier, then the descriptor
    // it watches.
    for (const int signal : handled)
        ::signal(signal, SIG_DFL);
    delete m_notifier;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

bool SignalPipe::isValid() const
{
    return m_notifier != nullptr;
}

// With SIGHUP and SIGTERM waiting, one call emits reloadRequested() and then terminateRequested(),
// in order of arrival.
void SignalPipe::readPipe()
{
    unsigned char numbers[64];
    ssize_t count = 0;
    while ((count = ::read(pipeEnds[0], numbers, sizeof numbers)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            if (numbers[i] == SIGHUP)
                Q_EMIT reloadRequested();
            else
                Q_EMIT terminateRequested(numbers[i]);
        }
    }
}
