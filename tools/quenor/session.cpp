#include "session.h"

#include "credentials.h"
#include "output.h"

#include <Orvel/orvelio.h>

#include <QLoggingCategory>
#include <QProcessEnvironment>

#include <chrono>

using namespace Qt::StringLiterals;

QList<CommandOption> Session::commonOptions()
{
    return {
        { u"--json"_s, 0, {} },
        { u"--timeout"_s, 1, u"SECONDS"_s },
        { u"--max-size"_s, 1, u"BYTES"_s },
        { u"--max-time"_s, 1, u"SECONDS"_s },
        { u"-v"_s, 0, {} },
        { u"--verbose"_s, 0, {} },
        { u"--user"_s, 1, u"NAME"_s },
        { u"--password-file"_s, 1, u"FILE"_s },
    };
}

bool Session::configure(const Arguments &args)
{
    m_json = args.isSet(u"--json"_s);
    Output::setJsonMode(m_json);
    m_verbose = args.isSet(u"-v"_s) || args.isSet(u"--verbose"_s);
    if (m_verbose)
        QLoggingCategory::setFilterRules(u"vorn.dav.debug=true"_s);

    int timeout = 60;
    if (args.isSet(u"--timeout"_s)) {
        bool ok = false;
        timeout = args.value(u"--timeout"_s).toInt(&ok);
        if (!ok || timeout <= 0) {
            Output::usageError(u"--timeout needs a positive number of seconds"_s);
            return false;
        }
    }
    OrvelIO::setDefaultTimeout(std::chrono::seconds(timeout));
    if (!configureLimits(args))
        return false;

    Output::setScrubber([this](const QString &text) {
        return scrub(text);
    });
    m_user = args.value(u"--user"_s);
    m_passwordFile = args.value(u"--password-file"_s);
    return true;
}

bool Session::configureLimits(const Arguments &args)
{
    if (args.isSet(u"--max-size"_s)) {
        bool ok = false;
        const qint64 bytes = args.value(u"--max-size"_s).toLongLong(&ok);
        if (!ok || bytes <= 0) {
            Output::usageError(u"--max-size needs a positive number of bytes"_s);
            return false;
        }
        OrvelIO::setDefaultMaximumAnswerSize(bytes);
    }
    if (args.isSet(u"--max-time"_s)) {
        bool ok = false;
        const int seconds = args.value(u"--max-time"_s).toInt(&ok);
        if (!ok || seconds <= 0) {
            Output::usageError(u"--max-time needs a positive number of seconds"_s);
            return false;
        }
        OrvelIO::setDefaultDeadline(std::chrono::seconds(seconds));
    }
    // A busy server (503, 429) is waited for; say so, or the tool looks hung.
    OrvelIO::setRetryNotifier([](const QUrl &url, std::chrono::milliseconds wait) {
        Output::info(u"%1 is busy, trying again in %2 s"_s.arg(url.toDisplayString(QUrl::RemoveUserInfo))
                         .arg(double(wait.count()) / 1000.0));
    });
    return true;
}

bool Session::resolvePassword()
{
    if (m_passwordResolved)
        return true;
    m_passwordResolved = true;
    if (!m_passwordFile.isEmpty()) {
        QString error;
        if (!Credentials::readPasswordFile(m_passwordFile, &m_password, &error)) {
            Output::error(error);
            return false;
        }
        return true;
    }
    const auto env = QProcessEnvironment::systemEnvironment();
    if (env.contains(u"QUENOR_PASSWORD"_s)) {
        m_password = env.value(u"QUENOR_PASSWORD"_s);
        return true;
    }
    if (!Credentials::askPassword(m_user, &m_password))
        m_password.clear(); // no terminal: try without password
    return true;
}

std::optional<QUrl> Session::url(const QString &text)
{
    QUrl url = QUrl::fromUserInput(text);
    if (!url.isValid() || (url.scheme() != "http"_L1 && url.scheme() != "https"_L1) || url.host().isEmpty()) {
        Output::usageError(u"not an http(s) URL: %1"_s.arg(display(QUrl(text))));
        return std::nullopt;
    }
    if (m_user.isEmpty() && !url.userName().isEmpty())
        m_user = url.userName(QUrl::FullyDecoded);
    if (!url.password().isEmpty() && !m_passwordResolved) {
        // Given inside the URL by the caller: use it rather than asking.
        m_password = url.password(QUrl::FullyDecoded);
        m_passwordResolved = true;
    }
    if (m_user.isEmpty())
        return url;
    if (!resolvePassword())
        return std::nullopt;
    url.setUserName(m_user, QUrl::DecodedMode);
    url.setPassword(m_password, QUrl::DecodedMode);
    return url;
}

static std::optional<Quenor::Protocol> protocolFromName(const QString &name)
{
    const QString n = name.toLower();
    if (n == "caldav"_L1)
        return Quenor::CalDav;
    if (n == "carddav"_L1)
        return Quenor::CardDav;
    if (n == "groupdav"_L1)
        return Quenor::GroupDav;
    Output::usageError(u"unknown protocol %1 (caldav, carddav or groupdav)"_s.arg(name));
    return std::nullopt;
}

std::optional<Quenor::Protocol> Session::protocol(const Arguments &args, Quenor::Protocol fallback) const
{
    if (!args.isSet(u"--protocol"_s))
        return fallback;
    return protocolFromName(args.value(u"--protocol"_s));
}

std::optional<QList<Quenor::Protocol>> Session::protocols(const Arguments &args) const
{
    if (!args.isSet(u"--protocol"_s))
        return QList<Quenor::Protocol> { Quenor::CalDav, Quenor::CardDav };
    QList<Quenor::Protocol> result;
    for (const QStringList &occurrence : args.occurrences(u"--protocol"_s)) {
        const auto p = protocolFromName(occurrence.value(0));
        if (!p)
            return std::nullopt;
        if (!result.contains(*p))
            result.append(*p);
    }
    return result;
}

QString Session::display(const QUrl &url)
{
    return url.toDisplayString(QUrl::RemoveUserInfo);
}

QString Session::scrub(const QString &text) const
{
    if (m_password.isEmpty())
        return text;
    QString result = text;
    // Only the forms a URL would carry; a short password is not searched
    // for on its own, that would garble ordinary words.
    const QStringList forms = {
        m_password,
        QString::fromLatin1(QUrl::toPercentEncoding(m_password)),
    };
    for (const QString &form : forms) {
        result.replace(u':' + form + u'@', u":****@"_s);
        if (form.size() >= 6)
            result.replace(form, u"****"_s);
    }
    return result;
}

QString protocolArgumentName(Quenor::Protocol protocol)
{
    switch (protocol) {
    case Quenor::CalDav:
        return u"caldav"_s;
    case Quenor::CardDav:
        return u"carddav"_s;
    case Quenor::GroupDav:
        return u"groupdav"_s;
    }
    return u"unknown"_s;
}
