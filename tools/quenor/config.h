#pragma once

#include <QList>
#include <QString>

#include <optional>

// One section of the config file.
struct Account
{
    QString name;
    QString url;
    QString user;
    QString passwordCommand;
    QString password; // only accepted from a file no one else can read
    QString dir; // the mirror folder for sync
    QString protocol;
    QString bearerCommand;
    QString token; // like password
    QString caCertificates; // PEM file of extra authorities
    QString certificate; // client certificate, PEM
    QString key; // its private key, PEM
};

/*
 * The accounts file, $XDG_CONFIG_HOME/quenor/config.ini (by default
 * ~/.config/quenor/config.ini): one [NAME] section per account with
 * "key = value" lines; lines starting with # or ; are comments.
 */
namespace Config {

// The file in use: the one given with --config, else the default above.
QString path();
// Reads `file` instead of the default one (--config FILE).
void setPath(const QString &file);

// Every account, in file order. A missing file has none. False with a reason
// for a file that cannot be read, has unknown keys or lines, or holds a
// password or token while others may read it.
bool load(QList<Account> *accounts, QString *error);

// The account `name`; nothing with a reason when there is none or the file fails.
std::optional<Account> account(const QString &name, QString *error);

} // namespace Config
