/*
 * Turns the common options, an account and the environment into settings for the output and the
 * transfer layer, and puts logins into the URLs that commands work on. configure() has to come
 * first: it sets the output mode and the limits, loads the account and checks the TLS files.
 * Passwords and tokens are looked up only when url() needs them and then kept in members, so that
 * later URLs reuse them. scrub() reads the same members to mask secrets in messages, and the
 * protocol methods choose between --protocol, the account and a default.
 */
#include "session.h"

#include "credentials.h"
#include "jobrunner.h"
#include "output.h"
#include "requestlog.h"

#include <Orvel/orvelio.h>

#include <QFile>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QSslKey>

#include <chrono>

using namespace Qt::StringLiterals;

// An option listed here does nothing until some method looks it up by its exact spelling. Short
// forms are options of their own: -q and -a are asked for next to --quiet and --account.
QList<CommandOption> Session::commonOptions()
{
    return {
        { u"--json"_s, 0, {} },
        { u"--quiet"_s, 0, {} },
        { u"-q"_s, 0, {} },
        { u"--config"_s, 1, u"FILE"_s },
        { u"--timeout"_s, 1, u"SECONDS"_s },
        { u"--max-size"_s, 1, u"BYTES"_s },
        { u"--max-item-size"_s, 1, u"BYTES"_s },
        { u"--max-responses"_s, 1, u"COUNT"_s },
        { u"--max-time"_s, 1, u"SECONDS"_s },
        { u"-v"_s, 0, {} },
        { u"--verbose"_s, 0, {} },
        { u"-vv"_s, 0, {} },
        { u"--account"_s, 1, u"NAME"_s },
        { u"-a"_s, 1, u"NAME"_s },
        { u"--user"_s, 1, u"NAME"_s },
        { u"--password-file"_s, 1, u"FILE"_s },
        { u"--password-command"_s, 1, u"CMD"_s },
        { u"--bearer-command"_s, 1, u"CMD"_s },
        { u"--cacert"_s, 1, u"FILE"_s },
        { u"--cert"_s, 1, u"FILE"_s },
        { u"--key"_s, 1, u"FILE"_s },
        { u"--insecure"_s, 0, {} },
    };
}

bool Session::configure(const Arguments &args)
{
    m_json = args.isSet(u"--json"_s);
    const bool quiet = args.isSet(u"--quiet"_s) || args.isSet(u"-q"_s);
    if (m_json && quiet) {
        Output::usageError(u"--json and --quiet exclude each other"_s);
        return false;
    }
    // The output mode is set before the remaining options are checked, so that their errors are
    // already reported in it.
    Output::setJsonMode(m_json);
    Output::setQuiet(quiet);
    // -v: one line per request; -vv (or -v twice): headers and bodies too.
    // The library's debug log stays in its logging category, for
    // QT_LOGGING_RULES: it is no part of what went over the wire.
    const qsizetype verbosity = args.count(u"-v"_s) + args.count(u"--verbose"_s) + 2 * args.count(u"-vv"_s);
    m_verbose = verbosity > 0;
    // Details need a count above 1: -v together with --verbose makes 2, and so does a single -vv.
    if (m_verbose)
        RequestLog::install(verbosity > 1);

    // The 60 seconds are handed to the transfer layer too when --timeout is absent.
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

    // The scrubber looks at the password and the tokens when a message is printed, so it can be
    // installed before they are known. It holds a pointer to this session, which must stay in
    // place as long as messages are printed.
    Output::setScrubber([this](const QString &text) {
        return scrub(text);
    });
    const QString accountName = args.value(u"--account"_s, args.value(u"-a"_s));
    if (!accountName.isEmpty()) {
        QString error;
        m_account = Config::account(accountName, &error);
        if (!m_account) {
            Output::usageError(error);
            return false;
        }
    }
    // The command line wins over the account.
    const Account account = m_account.value_or(Account());
    m_user = args.value(u"--user"_s, account.user);
    // These three come from the command line only. What the account says instead is looked at
    // later, in resolvePassword() and resolveToken(), because the environment ranks between the
    // two.
    m_passwordFile = args.value(u"--password-file"_s);
    m_passwordCommand = args.value(u"--password-command"_s);
    m_tokenCommand = args.value(u"--bearer-command"_s);
    return configureTls(args, account);
}

namespace {

// The certificates of a PEM file; false with a message naming the file.
bool readCertificates(const QString &file, QList<QSslCertificate> *certificates)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        Output::error(u"cannot read the certificate file %1: %2"_s.arg(file, in.errorString()));
        return false;
    }
    *certificates = QSslCertificate::fromData(in.readAll(), QSsl::Pem);
    // Parsing reports no error of its own: text without a certificate just gives an empty list.
    // Callers may rely on at least one entry after true.
    if (certificates->isEmpty()) {
        Output::error(u"%1 holds no PEM certificate (-----BEGIN CERTIFICATE-----)"_s.arg(file));
        return false;
    }
    return true;
}

// The private key of a PEM file (RSA, EC or DSA, not encrypted).
bool readKey(const QString &file, QSslKey *key)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        Output::error(u"cannot read the key file %1: %2"_s.arg(file, in.errorString()));
        return false;
    }
    QByteArray pem = in.readAll();
    // QSslKey has to be told the algorithm, and the file may not name it, so each is tried until
    // one gives a key that is not null.
    for (const QSsl::KeyAlgorithm algorithm : { QSsl::Rsa, QSsl::Ec, QSsl::Dsa }) {
        *key = QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key->isNull())
            break;
    }
    // The PEM text is overwritten before its buffer is freed, whether or not a key was found.
    pem.fill('\0');
    if (key->isNull()) {
        Output::error(u"%1 holds no readable private key (PEM, RSA, EC or DSA, not encrypted)"_s.arg(file));
        return false;
    }
    return true;
}

} // namespace

// Handles the authorities first, then the client certificate with its key, then --insecure. The
// first file that cannot be used ends it with false, after a message.
bool Session::configureTls(const Arguments &args, const Account &account)
{
    // Every file is read and checked here, before any request goes out.
    QStringList authorities;
    for (const QStringList &occurrence : args.occurrences(u"--cacert"_s))
        authorities.append(occurrence.value(0));
    // Authorities on the command line replace the account's; the two lists are not joined.
    if (authorities.isEmpty() && !account.caCertificates.isEmpty())
        authorities.append(account.caCertificates);
    for (const QString &file : std::as_const(authorities)) {
        QList<QSslCertificate> certificates;
        if (!readCertificates(file, &certificates))
            return false;
        OrvelIO::addCaCertificates(certificates);
    }
    // A key given on the command line goes with the certificate given there.
    const bool ownPair = args.isSet(u"--cert"_s) || args.isSet(u"--key"_s);
    // The pair is taken from one place as a whole. With --key alone, the account's certificate is
    // not used and the next check fails; with --cert alone, the account's key is ignored and the
    // key is looked for in the certificate's own file.
    const QString certificateFile = ownPair ? args.value(u"--cert"_s) : account.certificate;
    QString keyFile = ownPair ? args.value(u"--key"_s) : account.key;
    if (certificateFile.isEmpty() && !keyFile.isEmpty()) {
        Output::usageError(u"--key needs --cert FILE, the client certificate"_s);
        return false;
    }
    // Without a key file, the key may follow the certificate in its file.
    if (!certificateFile.isEmpty() && keyFile.isEmpty()) {
        QFile in(certificateFile);
        // The marker leaves out the start of the line, so it matches "BEGIN PRIVATE KEY-----" as
        // well as "BEGIN RSA PRIVATE KEY-----".
        if (!in.open(QIODevice::ReadOnly) || !in.readAll().contains("PRIVATE KEY-----")) {
            Output::usageError(u"--cert needs --key FILE, the certificate's private key"_s);
            return false;
        }
        keyFile = certificateFile;
    }
    if (!certificateFile.isEmpty()) {
        QList<QSslCertificate> chain;
        QSslKey key;
        if (!readCertificates(certificateFile, &chain) || !readKey(keyFile, &key))
            return false;
        QString reason; // the TLS library's words say no more than this
        // The key is compared with the first certificate of the file, so the client's own must
        // come before any intermediate ones.
        if (!OrvelIO::isKeyOfCertificate(chain.first(), key, &reason)) {
            Output::error(
                u"the key in %1 does not belong to the certificate in %2"_s.arg(keyFile, certificateFile));
            return false;
        }
        OrvelIO::setClientCertificate(chain, key);
    }
    if (args.isSet(u"--insecure"_s)) {
        OrvelIO::setPeerVerificationEnabled(false);
        // A notice rather than a note, so that --quiet does not hide it.
        Output::notice(
            u"quenor: warning: --insecure: server certificates are not checked; anybody on the way "
            "can read and change this run's traffic"_s);
    }
    return true;
}

// An option that is absent leaves the limit as it is elsewhere. Numbers are plain: "10M" fails to
// parse and is refused like 0 or a negative value.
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
    for (const QString &option : { u"--max-item-size"_s, u"--max-responses"_s }) {
        if (!args.isSet(option))
            continue;
        bool ok = false;
        const qint64 value = args.value(option).toLongLong(&ok);
        if (!ok || value <= 0) {
            Output::usageError(option + u" needs a positive number"_s);
            return false;
        }
        if (option == "--max-item-size"_L1)
            JobRunner::setMaximumItemSize(value);
        else
            JobRunner::setMaximumResponses(value);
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
        // The wait comes in milliseconds and is shown in seconds: 1500 becomes "1.5 s". As a note
        // it is silent with --quiet.
        Output::info(u"%1 is busy, trying again in %2 s"_s.arg(
            url.toDisplayString(QUrl::RemoveUserInfo), QString::number(double(wait.count()) / 1000.0)));
    });
    return true;
}

// The first source that is set decides: --password-file, --password-command, QUENOR_PASSWORD, the
// account's command, the account's password, and a question at the terminal only when there is no
// token either. A file or command that fails ends the search instead of passing on to the next
// source.
bool Session::resolvePassword()
{
    if (m_passwordResolved)
        return true;
    // Set before the attempt, so that a command runs, or the user is asked, only once.
    m_passwordResolved = true;
    if (!m_passwordFile.isEmpty()) {
        QString error;
        if (!Credentials::readPasswordFile(m_passwordFile, &m_password, &error)) {
            Output::error(error);
            return false;
        }
        return true;
    }
    if (!m_passwordCommand.isEmpty())
        return passwordFromCommand(m_passwordCommand);
    const auto env = QProcessEnvironment::systemEnvironment();
    // The test is for the variable being set, not for its text: set but empty, it still ends the
    // search and no question follows.
    if (env.contains(u"QUENOR_PASSWORD"_s)) {
        m_password = env.value(u"QUENOR_PASSWORD"_s);
        return true;
    }
    if (m_account && !m_account->passwordCommand.isEmpty())
        return passwordFromCommand(m_account->passwordCommand);
    if (m_account && !m_account->password.isEmpty()) {
        m_password = m_account->password;
        return true;
    }
    // A token is the login: no question for a password besides.
    if (!resolveToken())
        return false;
    if (!m_token.isEmpty() || !Credentials::askPassword(m_user, &m_password))
        m_password.clear(); // no terminal: try without password
    return true;
}

namespace {

// RFC 6750, 2.1: b64token.
bool isBearerToken(const QString &token)
{
    // Walks over the token characters, then over the padding, and accepts only if that reaches the
    // end. "ab==" passes; "a=b" stops at index 2 of 3 and fails; "=" fails for want of a first
    // character.
    qsizetype i = 0;
    auto isTokenChar = [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
            || QStringView(u"-._~+/").contains(c);
    };
    while (i < token.size() && isTokenChar(token.at(i)))
        ++i;
    if (i == 0)
        return false;
    while (i < token.size() && token.at(i) == u'=')
        ++i;
    return i == token.size();
}

} // namespace

// True does not mean that there is a token, only that nothing went wrong; callers test m_token.
bool Session::resolveToken()
{
    if (m_tokenResolved)
        return true;
    m_tokenResolved = true;
    // The command line first, then the environment, then the account.
    const QString fromEnvironment = qEnvironmentVariable("QUENOR_TOKEN").trimmed();
    // The account's command is copied into m_tokenCommand so that freshToken() can run it again.
    // With a token in the environment it stays empty, and a refused token is not renewed.
    if (m_tokenCommand.isEmpty() && fromEnvironment.isEmpty() && m_account)
        m_tokenCommand = m_account->bearerCommand;
    if (!m_tokenCommand.isEmpty())
        return tokenFromCommand(&m_token);
    if (!fromEnvironment.isEmpty()) {
        m_token = fromEnvironment;
        m_tokenSource = u"QUENOR_TOKEN"_s;
    } else if (m_account && !m_account->token.isEmpty()) {
        m_token = m_account->token;
        m_tokenSource = u"the account's token"_s;
    }
    if (m_token.isEmpty())
        return true;
    if (!isBearerToken(m_token)) {
        // The message names the source and not the text: the token is not in m_tokens yet, so
        // scrub() would not mask it.
        Output::error(
            u"the token from %1 is not a bearer token (letters, digits, - . _ ~ + / and = at the end)"_s.arg(
                m_tokenSource));
        m_token.clear();
        return false;
    }
    m_tokens.append(m_token);
    return true;
}

// Serves the first token and the renewed one alike, which is why the result goes to the caller's
// string and not straight to m_token.
bool Session::tokenFromCommand(QString *token)
{
    QString error;
    if (!Credentials::runTokenCommand(m_tokenCommand, token, &error)) {
        Output::error(error);
        return false;
    }
    *token = token->trimmed();
    if (!isBearerToken(*token)) {
        Output::error(
            u"the bearer command printed no bearer token (letters, digits, - . _ ~ + / and = at the end)"_s);
        token->clear();
        return false;
    }
    // Added, not replaced: a token that was renewed is still masked in later messages.
    m_tokens.append(*token);
    return true;
}

QByteArray Session::freshToken()
{
    // The command runs once more in a run, for the first refusal; later
    // refusals get the same fresh token, which the transfer layer does not
    // try twice.
    if (m_tokenCommand.isEmpty())
        return QByteArray();
    if (!m_tokenRefreshed) {
        m_tokenRefreshed = true;
        QString fresh;
        if (!tokenFromCommand(&fresh))
            return QByteArray();
        // Replaced only after the command succeeded, so that url() hands out the new token from
        // here on.
        m_token = fresh;
    }
    // isBearerToken() let only ASCII through, so the conversion loses nothing.
    return m_token.toLatin1();
}

bool Session::passwordFromCommand(const QString &command)
{
    QString error;
    if (Credentials::runPasswordCommand(command, &m_password, &error))
        return true;
    Output::error(error);
    return false;
}

std::optional<QUrl> Session::url(const QString &text)
{
    // With an account, a path such as /alice/calendar/ is taken on its server.
    QUrl url = m_account && !m_account->url.isEmpty() && text.startsWith(u'/')
        ? QUrl(m_account->url).resolved(QUrl(text))
        : QUrl::fromUserInput(text);
    // fromUserInput() also makes URLs of other schemes: without an account, /alice/calendar/
    // becomes a file: URL and is refused here.
    if (!url.isValid() || (url.scheme() != "http"_L1 && url.scheme() != "https"_L1) || url.host().isEmpty()) {
        Output::usageError(u"not an http(s) URL: %1"_s.arg(display(QUrl(text))));
        return std::nullopt;
    }
    // The name is kept for the session: later URLs without one get the same login.
    if (m_user.isEmpty() && !url.userName().isEmpty())
        m_user = url.userName(QUrl::FullyDecoded);
    // This comes before resolvePassword() and marks the password as resolved, so the one in the
    // URL wins over files, commands and the environment. Once a password is resolved, one in a
    // later URL is ignored.
    if (!url.password().isEmpty() && !m_passwordResolved) {
        // Given inside the URL by the caller: use it rather than asking.
        m_password = url.password(QUrl::FullyDecoded);
        m_passwordResolved = true;
    }
    if (!resolveToken())
        return std::nullopt;
    if (!m_token.isEmpty()) {
        // For the origin of this URL only (the transfer layer keeps it there).
        OrvelIO::setBearerToken(url, m_token.toLatin1(), [this] {
            return freshToken();
        });
    }
    // Without a login name no password is looked up and nobody is asked for one.
    if (m_user.isEmpty())
        return url;
    if (!resolvePassword())
        return std::nullopt;
    // Decoded mode takes the text literally: a password "a%40b" keeps its percent sign instead of
    // turning into "a@b".
    url.setUserName(m_user, QUrl::DecodedMode);
    url.setPassword(m_password, QUrl::DecodedMode);
    return url;
}

// Fills in a name only where none is known, and affects only the url() calls that follow.
void Session::setDefaultUser(const QString &user)
{
    if (m_user.isEmpty())
        m_user = user;
}

// Ignores case but not surrounding spaces, so names from an account's list are trimmed by the
// callers.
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

// An account with "CardDAV" gives CardDav; one with "caldav,carddav" gives the fallback.
std::optional<Quenor::Protocol> Session::protocol(const Arguments &args, Quenor::Protocol fallback) const
{
    // An account naming several protocols leaves the choice to the command.
    if (!args.isSet(u"--protocol"_s) && m_account && !m_account->protocol.isEmpty()
        && !m_account->protocol.contains(u','))
        return protocolFromName(m_account->protocol.trimmed());
    if (!args.isSet(u"--protocol"_s))
        return fallback;
    return protocolFromName(args.value(u"--protocol"_s));
}

std::optional<QList<Quenor::Protocol>> Session::protocols(const Arguments &args) const
{
    QStringList names;
    for (const QStringList &occurrence : args.occurrences(u"--protocol"_s))
        names.append(occurrence.value(0));
    // An account may name several, separated by commas.
    if (names.isEmpty() && m_account && !m_account->protocol.isEmpty())
        names = m_account->protocol.split(u',', Qt::SkipEmptyParts);
    // Also reached when the account's text holds nothing but commas, since empty parts are
    // skipped.
    if (names.isEmpty())
        return QList<Quenor::Protocol> { Quenor::CalDav, Quenor::CardDav };
    QList<Quenor::Protocol> result;
    for (const QString &name : std::as_const(names)) {
        const auto p = protocolFromName(name.trimmed());
        if (!p)
            return std::nullopt;
        // Repeated names count once, in the order of their first mention: "caldav, carddav,
        // caldav" gives two protocols.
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
    // m_tokens never holds an empty string, because isBearerToken() refuses it. That matters:
    // replacing an empty string would put asterisks between all characters.
    QString result = text;
    for (const QString &token : m_tokens)
        result.replace(token, u"****"_s);
    if (m_password.isEmpty())
        return result;
    // Only the forms a URL would carry; a short password is not searched
    // for on its own, that would garble ordinary words.
    const QStringList forms = {
        m_password,
        QString::fromLatin1(QUrl::toPercentEncoding(m_password)),
    };
    for (const QString &form : forms) {
        // Between a colon and an at sign the password is masked at any length, elsewhere only from
        // six characters on. With the password "cat", "user:cat@" is masked and "category" stays
        // readable.
        result.replace(u':' + form + u'@', u":****@"_s);
        if (form.size() >= 6)
            result.replace(form, u"****"_s);
    }
    return result;
}

// The reverse of protocolFromName(); the two must be kept in step so that --protocol accepts what
// this returns. "unknown" is not accepted there.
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
