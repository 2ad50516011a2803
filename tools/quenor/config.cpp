/*
 * Parses the accounts file into a list of Account values and finds one of them by name. An
 * override of the file's path lives in one static string that setPath() fills and path() consults,
 * so it has to be set before the first load() that should honour it. Nothing parsed is kept: each
 * load() reads the file again. account() is built on load(), so a bad line in one section also
 * fails the lookup of an account in another.
 */
#include "config.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace Config {

// Handing out a reference lets setPath() write the very string that path() reads; as a
// function-local static it is constructed on first use.
static QString &explicitPath()
{
    static QString file;
    return file;
}

void setPath(const QString &file)
{
    explicitPath() = file;
}

QString path()
{
    // An empty override counts as none, so setPath() with an empty string brings the default back.
    if (!explicitPath().isEmpty())
        return explicitPath();
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The XDG rules: a relative value is ignored.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + u"/.config"_s;
    return base + u"/quenor/config.ini"_s;
}

// Looks at the read bits of group and others. When stat() fails the answer is true, so load()
// refuses the file instead of accepting it unchecked.
static bool readableByOthers(const QString &file)
{
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(file).constData(), &info) != 0)
        return true;
    return (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

bool load(QList<Account> *accounts, QString *error)
{
    // Emptied before the existence check, so a missing file gives success and no accounts. After a
    // bad line the list still holds the sections read so far; the return value decides whether it
    // may be used.
    accounts->clear();
    const QString file = path();
    QFile in(file);
    if (!in.exists())
        return true;
    if (!in.open(QIODevice::ReadOnly)) {
        *error = u"cannot read %1: %2"_s.arg(file, in.errorString());
        return false;
    }
    static const QSet<QString> keys = { u"url"_s, u"user"_s, u"password-command"_s, u"password"_s, u"dir"_s,
        u"protocol"_s, u"bearer-command"_s, u"token"_s, u"cacert"_s, u"cert"_s, u"key"_s };
    int number = 0;
    bool holdsPassword = false;
    while (!in.atEnd()) {
        ++number;
        const QString line = QString::fromUtf8(in.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        const auto where = [&file, number] {
            return u"%1, line %2"_s.arg(file, QString::number(number));
        };
        if (line.startsWith(u'[')) {
            // "[ work ]" gives "work". A missing bracket and an empty name both end up as an empty
            // string and share one error.
            const QString name = line.endsWith(u']') ? line.mid(1, line.size() - 2).trimmed() : QString();
            if (name.isEmpty()) {
                *error = u"%1: not a section header: %2"_s.arg(where(), line);
                return false;
            }
            Account account;
            account.name = name;
            accounts->append(account);
            continue;
        }
        // The first = splits the line, so a value may contain more of them. A line that begins
        // with = has no key and fails like one without any =.
        const qsizetype eq = line.indexOf(u'=');
        const QString key = eq > 0 ? line.left(eq).trimmed() : QString();
        if (key.isEmpty()) {
            *error = u"%1: expected key = value"_s.arg(where());
            return false;
        }
        if (!keys.contains(key)) {
            *error
                = u"%1: unknown key %2 (url, user, password-command, dir, protocol, bearer-command, cacert, "
                  "cert, key)"_s.arg(where(), key);
            return false;
        }
        if (accounts->isEmpty()) {
            *error = u"%1: %2 outside an [account] section"_s.arg(where(), key);
            return false;
        }
        const QString value = line.mid(eq + 1).trimmed();
        // The reference stays valid because nothing is appended to the list while this line is
        // handled. A repeated key overwrites the earlier value.
        Account &account = accounts->last();
        if (key == "url"_L1)
            account.url = value;
        else if (key == "user"_L1)
            account.user = value;
        else if (key == "password-command"_L1)
            account.passwordCommand = value;
        else if (key == "password"_L1) {
            account.password = value;
            holdsPassword = true;
        } else if (key == "dir"_L1)
            account.dir = value.startsWith(u"~/"_s) ? QDir::homePath() + value.mid(1) : value;
        else if (key == "protocol"_L1)
            account.protocol = value;
        else if (key == "bearer-command"_L1)
            account.bearerCommand = value;
        else if (key == "token"_L1) {
            account.token = value;
            holdsPassword = true;
        } else if (key == "cacert"_L1 || key == "cert"_L1 || key == "key"_L1) {
            // Dropping only the tilde keeps the slash: "~/ca.pem" becomes the home path plus
            // "/ca.pem". A value such as "~name/ca.pem" stays as written.
            const QString file = value.startsWith(u"~/"_s) ? QDir::homePath() + value.mid(1) : value;
            (key == "cacert"_L1        ? account.caCertificates
                    : key == "cert"_L1 ? account.certificate
                                       : account.key)
                = file;
        }
    }
    // Checked after the last line, since a secret may stand in any section. The refusal covers the
    // whole file, including accounts that have no secret.
    if (holdsPassword && readableByOthers(file)) {
        accounts->clear();
        *error = u"%1 holds a password or token and other users can read it; refused: use password-command "
                 "or bearer-command (for example: password-command = pass show dav/NAME) or make the file "
                 "private (chmod 600)."_s.arg(file);
        return false;
    }
    return true;
}

std::optional<Account> account(const QString &name, QString *error)
{
    QList<Account> accounts;
    if (!load(&accounts, error))
        return std::nullopt;
    // Names need not be unique in the file; the first section with this name wins.
    for (const Account &account : std::as_const(accounts)) {
        if (account.name == name)
            return account;
    }
    *error = u"no account %1 in %2"_s.arg(name, path());
    return std::nullopt;
}

} // namespace Config
