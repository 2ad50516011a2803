// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

/*
 * Where the password comes from, in this order: --password-file or
 * --password-command, the QUENOR_PASSWORD environment variable, the account's
 * password-command or password, a prompt on the terminal without echo. It is
 * never taken from or put on a command line by the tool.
 */
namespace Credentials {

// First line of `path`, without its line end. False with a reason when unreadable.
bool readPasswordFile(const QString &path, QString *password, QString *error);

// Runs `command`, split into words as a shell would but without one (a shell
// is asked for with "sh -c '...'"), and takes the first line it prints. Its
// stdin and stderr are the tool's, so a password manager can ask. False with
// a reason when it cannot start, fails or prints nothing.
bool runPasswordCommand(const QString &command, QString *password, QString *error);
// The same for a bearer token ("the bearer command ... printed no token").
bool runTokenCommand(const QString &command, QString *token, QString *error);

// Asks on the controlling terminal with echo switched off. False when there
// is no terminal.
bool askPassword(const QString &user, QString *password);

} // namespace Credentials
