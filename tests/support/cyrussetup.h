// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

namespace QuenorTest::CyrusSetup {

// Whether Debian's cyrus-imapd, cyrus-caldav and sasl2-bin are installed
// (and, for root, the "cyrus" user the server drops to).
bool isInstalled();

// The master process and its arguments.
QString program();

// Writes a complete instance into `dir`: imapd.conf and cyrus.conf (the HTTP
// service on 127.0.0.1:`port` only, IMAP on a Unix socket in `dir`), the
// folders Cyrus expects and a sasldb with alice:secret and the administrator.
// For root, `dir` is handed to the "cyrus" user. Returns the arguments of
// program(), or an empty list with a reason.
QStringList prepare(const QString &dir, quint16 port, QString *whyNot);

// Once the server answers: alice's mailbox over IMAP (as the administrator),
// then one authenticated request to each of her home sets, on which Cyrus
// makes the "Default" calendar and address book.
bool provision(const QString &dir, quint16 port, QString *whyNot);

} // namespace QuenorTest::CyrusSetup
