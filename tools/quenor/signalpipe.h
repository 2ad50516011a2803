// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QObject>

class QSocketNotifier;

/*
 * SIGTERM, SIGINT and SIGHUP as Qt signals on the event loop. The handler
 * only writes the signal's number into a pipe (nothing else is safe in a
 * signal handler); a socket notifier on the pipe's other end emits. One at
 * a time; the default actions come back with the destructor.
 */
class SignalPipe : public QObject
{
    Q_OBJECT
public:
    explicit SignalPipe(QObject *parent = nullptr);
    ~SignalPipe() override;

    // False when the pipe could not be made (the signals then keep their defaults).
    bool isValid() const;

Q_SIGNALS:
    void terminateRequested(int signal); // SIGTERM, SIGINT
    void reloadRequested(); // SIGHUP

private:
    void readPipe();

    QSocketNotifier *m_notifier = nullptr;
};
