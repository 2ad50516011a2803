// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// quenor accounts: the accounts of the config file, never their secrets.

#include "commands.h"
#include "config.h"
#include "exitcodes.h"
#include "output.h"
#include "session.h"

#include <QJsonArray>

using namespace Qt::StringLiterals;

// Names only the kind of source, never the password or the command. If an account has both, the
// command is reported.
static QString passwordSource(const Account &account)
{
    if (!account.passwordCommand.isEmpty())
        return u"command"_s;
    if (!account.password.isEmpty())
        return u"stored"_s;
    return u"none"_s;
}

static int runAccounts(Session &session, const Arguments &)
{
    QList<Account> accounts;
    QString error;
    if (!Config::load(&accounts, &error)) {
        Output::error(error);
        return ExitUsage;
    }
    // The stable sort keeps accounts whose names compare equal in the order in which they were
    // loaded.
    std::stable_sort(accounts.begin(), accounts.end(), [](const Account &a, const Account &b) {
        return a.name.localeAwareCompare(b.name) < 0;
    });
    // JSON is handled before the check for an empty list, so a script gets an empty "accounts"
    // array and not a message in plain text.
    if (session.json()) {
        QJsonArray list;
        for (const Account &account : std::as_const(accounts)) {
            list.append(
                QJsonObject { { u"name"_s, account.name }, { u"url"_s, Session::display(QUrl(account.url)) },
                    { u"user"_s, account.user }, { u"protocol"_s, account.protocol },
                    { u"dir"_s, account.dir }, { u"password"_s, passwordSource(account) } });
        }
        Output::json({ { u"config"_s, Config::path() }, { u"accounts"_s, list } });
        return ExitOk;
    }
    // Having no accounts is not an error: the message names the config file and the exit code
    // stays ExitOk.
    if (accounts.isEmpty()) {
        Output::info(u"No accounts in %1."_s.arg(Config::path()));
        return ExitOk;
    }
    Table table({ u"NAME"_s, u"USER"_s, u"PROTOCOL"_s, u"PASSWORD"_s, u"DIR"_s, u"URL"_s });
    for (const Account &account : std::as_const(accounts)) {
        // A URL may carry user information; it is never shown.
        table.addRow({ account.name, account.user, account.protocol, passwordSource(account), account.dir,
            Session::display(QUrl(account.url)) });
    }
    table.print();
    return ExitOk;
}

// The empty option list means that Arguments::parse(), given this list, rejects each option as
// unknown.
Command accountsCommand()
{
    return { u"accounts"_s, QString(), u"List the accounts of the config file (without their passwords)."_s,
        {}, 0, 0, &runAccounts };
}
