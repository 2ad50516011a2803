#pragma once

#include "arguments.h"
#include "config.h"

#include <Quenor/enums.h>

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

/*
 * What every command shares: the output mode, the credentials and the
 * transfer settings taken from the common options (--json, --quiet, --timeout, -v,
 * --account, --user, --password-file, --password-command, --bearer-command,
 * the TLS files and --insecure) and the account.
 */
class Session
{
public:
    static QList<CommandOption> commonOptions();

    // Applies the common options. False with a usage error on stderr.
    bool configure(const Arguments &args);

    bool json() const { return m_json; }
    bool verbose() const { return m_verbose; }
    // The account of --account, if one was given.
    const std::optional<Account> &account() const { return m_account; }

    // Parses a URL argument and puts the credentials into it. Prints a usage
    // error and returns nothing when the text is no http(s) URL. With an
    // account, a text starting with "/" is a path on the account's server.
    std::optional<QUrl> url(const QString &text);

    // The login name when neither --user nor the account nor a URL names one (the local part of
    // user@domain for discover).
    void setDefaultUser(const QString &user);

    // Parses --protocol; the account's protocol or `fallback` when absent. Prints a usage error and
    // returns nothing for an unknown name.
    std::optional<Quenor::Protocol> protocol(const Arguments &args, Quenor::Protocol fallback) const;
    // The protocols of --protocol, or CalDAV and CardDAV when absent.
    std::optional<QList<Quenor::Protocol>> protocols(const Arguments &args) const;

    // A URL as the tool shows it: without user information.
    static QString display(const QUrl &url);
    // Removes anything that looks like our credentials from a text meant for the user.
    QString scrub(const QString &text) const;

private:
    bool configureLimits(const Arguments
            &args); // --max-size, --max-item-size, --max-responses, --max-time, the Retry-After line
    bool resolvePassword();
    bool passwordFromCommand(const QString &command);
    bool configureTls(const Arguments &args, const Account &account); // --cacert, --cert, --key, --insecure
    bool resolveToken(); // --bearer-command, QUENOR_TOKEN, the account's
    bool tokenFromCommand(QString *token);
    QByteArray freshToken(); // after the server refused the token

    bool m_json = false;
    bool m_verbose = false;
    QString m_user;
    QString m_password;
    QString m_passwordFile;
    QString m_passwordCommand;
    std::optional<Account> m_account;
    bool m_passwordResolved = false;
    QString m_tokenCommand;
    QString m_token;
    QStringList m_tokens; // every token of the run, for scrub()
    QString m_tokenSource; // where the token came from, for messages
    bool m_tokenResolved = false;
    bool m_tokenRefreshed = false;
};

QString protocolArgumentName(Quenor::Protocol protocol);
