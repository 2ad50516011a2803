#pragma once

#include <QString>

/*
 * Where the password comes from, in this order: --password-file, the
 * QUENOR_PASSWORD environment variable, a prompt on the terminal without
 * echo. It is never taken from or put on a command line by the tool.
 */
namespace Credentials {

// First line of `path`, without its line end. False with a reason when unreadable.
bool readPasswordFile(const QString &path, QString *password, QString *error);

// Asks on the controlling terminal with echo switched off. False when there
// is no terminal.
bool askPassword(const QString &user, QString *password);

} // namespace Credentials
