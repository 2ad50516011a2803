// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "orvelerrors_p.h"

#include <Orvel/orveli18n.h>
#include <Orvel/orvelio.h>

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace OrvelIO {

// The switch picks out statuses with a meaning of their own, and only the rest reach the 5xx test:
// 404 gives DoesNotExist, 503 gives ServerError, 418 ends as HttpError. There is no lower bound,
// so a 304 would come out as HttpError too; call it for failures only.
int errorForStatus(int status)
{
    switch (status) {
    case 401:
    case 403:
    case 407:
        return AccessDenied;
    case 404:
    case 410:
        return DoesNotExist;
    case 409:
    case 412:
        return Conflict;
    default:
        break;
    }
    if (status >= 500) {
        return ServerError;
    }
    return HttpError;
}

bool isTransportError(QNetworkReply::NetworkError error)
{
    switch (error) {
    // NoError is 0 and would pass the range test below, so it has to be ruled out first.
    case QNetworkReply::NoError:
        return false;
    // These three have values above ContentAccessDenied, so the range test would take them for a
    // server's answer. They are named because no usable answer came with them.
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::ContentReSendError:
        return true;
    default:
        // 1-199: connection and proxy level; above: the server's answer to the request.
        return error < QNetworkReply::ContentAccessDenied;
    }
}

// Folds Qt's finer error values into the codes that buildErrorString() has sentences for. Several
// proxy errors, for example, share ProxyFailure, so the difference between them is lost here.
int errorForTransport(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return CannotConnect;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
        return NetworkUnreachable;
    case QNetworkReply::RemoteHostClosedError:
        return ConnectionBroken;
    case QNetworkReply::HostNotFoundError:
        return UnknownHost;
    case QNetworkReply::TimeoutError:
        return TimedOut;
    case QNetworkReply::OperationCanceledError:
        return Cancelled;
    case QNetworkReply::SslHandshakeFailedError:
        return TlsFailure;
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return RedirectRefused;
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
        return ProxyFailure;
    case QNetworkReply::ProtocolUnknownError:
        return UnsupportedProtocol;
    default:
        // Reached by UnknownNetworkError and by content errors, among others. buildErrorString()
        // returns the text for this code unchanged, so the caller has to supply a complete
        // sentence rather than a subject.
        return WorkerDefined;
    }
}

namespace {

// Printable text only: a server's bytes must not steer the terminal.
QString printable(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // Format characters go as well as controls, since they include the marks that reverse the
        // direction of text. Each becomes a space instead of vanishing, so the words on either
        // side stay apart.
        out += (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) ? u' ' : c;
    }
    // Collapses runs of white space and trims the ends; a line made only of controls becomes
    // empty, which firstTextLine() relies on to skip it.
    return out.simplified();
}

QString decodeEntities(QString text)
{
    static const std::pair<QLatin1StringView, QChar> entities[] = {
        { "&lt;"_L1, u'<' },
        { "&gt;"_L1, u'>' },
        { "&quot;"_L1, u'"' },
        { "&#39;"_L1, u'\'' },
        { "&nbsp;"_L1, u' ' },
        { "&amp;"_L1, u'&' },
    };
    // The order of the table matters: "&amp;" comes last so that nothing is decoded twice.
    // "&amp;lt;" turns into "&lt;" and stays that way; with "&amp;" first it would end up as "<".
    for (const auto &[entity, character] : entities) {
        text.replace(entity, QString(character));
    }
    return text;
}

// Reduces an error page to one line: cut, drop invisible parts, turn block tags into line breaks,
// strip the other tags, decode entities, then take the first line with something left in it.
// Returns an empty string for other content types or when no text remains.
QString firstTextLine(const QByteArray &contentType, const QByteArray &body)
{
    const QByteArray type = contentType.toLower();
    // A prefix test, because parameters may follow, as in "text/html; charset=utf-8". The charset
    // is not looked at; the body is read as UTF-8.
    const bool html = type.startsWith("text/html");
    if (!html && !type.startsWith("text/plain")) {
        return QString();
    }
    // Enough for a first line; a huge error page is not scanned whole.
    QString text = QString::fromUtf8(body.left(16384));
    if (html) {
        // The title usually repeats the status; the page's own words are in the body.
        const qsizetype bodyStart = text.indexOf("<body"_L1, 0, Qt::CaseInsensitive);
        if (bodyStart >= 0) {
            // The "<body" tag itself is kept here and goes with the other tags below. Without one,
            // the whole text is used, title included.
            text = text.mid(bodyStart);
        }
        // Must run before the tags are stripped, or the script and style source would be left
        // behind as visible text. The back reference makes a script end only at its own closing
        // tag.
        static const QRegularExpression hidden(u"<(script|style)\\b.*?</\\1\\s*>"_s,
            QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
        text.remove(hidden);
        // Block elements end a line.
        static const QRegularExpression blockEnd(
            u"</?(p|div|h[1-6]|br|li|tr|title|pre)\\b[^>]*>"_s, QRegularExpression::CaseInsensitiveOption);
        // Opening and closing tags both break the line: "<h1>Denied</h1><p>Ask the owner</p>"
        // becomes "Denied" and "Ask the owner" on separate lines, and "Denied" is the one
        // returned.
        text.replace(blockEnd, u"\n"_s);
        static const QRegularExpression tag(u"<[^>]*>"_s);
        text.remove(tag);
        // Decoding follows the tag removal so that text a page shows literally, such as
        // "&lt;id&gt;", survives as "<id>" and is not stripped as a tag.
        text = decodeEntities(text);
    }
    const QStringList lines = text.split(u'\n');
    for (const QString &line : lines) {
        QString clean = printable(line);
        if (clean.isEmpty()) {
            continue;
        }
        constexpr qsizetype maxLength = 200;
        if (clean.size() > maxLength) {
            // Keeps 199 characters and adds the ellipsis, so the result is exactly 200 long. The
            // length is measured after cleaning, so indentation does not count.
            clean = clean.left(maxLength - 1) + u'…';
        }
        return clean;
    }
    return QString();
}

} // namespace

QString serverReason(
    int status, const QByteArray &reasonPhrase, const QByteArray &contentType, const QByteArray &body)
{
    QString reason = QString::number(status);
    // Cut to 100 bytes before decoding, which bounds the length of whatever the server sent as its
    // phrase.
    const QString phrase = printable(QString::fromUtf8(reasonPhrase.left(100)));
    if (!phrase.isEmpty()) {
        reason += u' ' + phrase;
    }
    const QString line = firstTextLine(contentType, body);
    // Many pages only repeat the status as their heading. With reason "404 Not Found", a first
    // line "404 not found" adds nothing and is dropped, while "No such project" gives "404 Not
    // Found: No such project".
    if (!line.isEmpty() && line.compare(reason, Qt::CaseInsensitive) != 0) {
        reason += u": "_s + line;
    }
    return reason;
}

// The subject must not contain a newline itself, because splitDetail() cuts at the first one.
// Without a detail no separator is added.
QString withDetail(const QString &subject, const QString &detail)
{
    return detail.isEmpty() ? subject : subject + u'\n' + detail;
}

std::pair<QString, QString> splitDetail(const QString &text)
{
    const qsizetype newline = text.indexOf(u'\n');
    if (newline < 0) {
        return { text, QString() };
    }
    // Later newlines stay in the detail: "host\na\nb" gives "host" and "a\nb".
    return { text.left(newline), text.mid(newline + 1) };
}

// What errorText holds depends on the code: for most it is subject and detail as withDetail()
// joins them, for NoError and WorkerDefined a finished text that is returned as it is.
QString buildErrorString(int errorCode, const QString &errorText)
{
    const char *const domain = "libquenor6";
    // No structured binding: clang 14 cannot capture one in a lambda.
    const std::pair<QString, QString> parts = splitDetail(errorText);
    const QString &subject = parts.first;
    const QString &detail = parts.second;
    // The server's own words after the sentence of an HTTP failure.
    auto withServerAnswer = [&](const OrvelLocalizedString &sentence) {
        // The answer is a separate message appended after translation, so each sentence needs only
        // one translation whether or not the server said anything.
        QString text = sentence.subs(subject).toString();
        if (!detail.isEmpty()) {
            text += u' ' + orvelI18nd(domain, "Server answer: %1").subs(detail).toString();
        }
        return text;
    };
    switch (errorCode) {
    case NoError:
        return errorText;
    case OrvelJob::KilledJobError:
        return orvelI18nd(domain, "The operation was cancelled.").toString();
    case UnknownHost:
        return orvelI18nd(domain, "Host not found: %1.").subs(subject).toString();
    case CannotConnect:
        return orvelI18nd(domain, "Could not connect to %1: connection refused.").subs(subject).toString();
    case NetworkUnreachable:
        return orvelI18nd(domain, "Could not connect to %1: the network is unreachable.")
            .subs(subject)
            .toString();
    case ConnectionBroken:
        return orvelI18nd(domain, "The connection to host %1 broke off before the answer was complete.")
            .subs(subject)
            .toString();
    // The detail is the number of seconds here, not the server's words; the second subs() fills
    // %2.
    case TimedOut:
        return orvelI18nd(
            domain, "The request to %1 timed out after %2 s: less than 1 KiB arrived in that time.")
            .subs(subject)
            .subs(detail)
            .toString();
    case TimeLimitExceeded:
        return orvelI18nd(domain, "The request to %1 was given up after %2 s, its time limit.")
            .subs(subject)
            .subs(detail)
            .toString();
    // A detail names what is wrong with the certificate; without one the shorter sentence avoids
    // ending in an empty reason.
    case TlsFailure:
        if (!detail.isEmpty()) {
            return orvelI18nd(
                domain, "Could not establish a secure connection to %1: TLS certificate not trusted: %2")
                .subs(subject)
                .subs(detail)
                .toString();
        }
        return orvelI18nd(domain, "Could not establish a secure connection to %1.").subs(subject).toString();
    case TlsRefused:
        return orvelI18nd(domain,
            "The server %1 refused the secure connection (it may require a client certificate, or not accept "
            "the one given): %2")
            .subs(subject)
            .subs(detail)
            .toString();
    case ProxyFailure:
        return orvelI18nd(domain, "Could not reach %1 through the proxy server.").subs(subject).toString();
    case AccessDenied:
        return withServerAnswer(orvelI18nd(domain, "Access denied to %1."));
    case DoesNotExist:
        return withServerAnswer(orvelI18nd(domain, "The resource %1 does not exist."));
    case Conflict:
        return withServerAnswer(orvelI18nd(domain, "The server reported a conflict for %1."));
    case ServerError:
        return withServerAnswer(orvelI18nd(domain, "The server reported an internal error for %1."));
    case HttpError:
        return withServerAnswer(orvelI18nd(domain, "The server refused the request for %1."));
    case TokenRefused:
        return withServerAnswer(orvelI18nd(domain, "Bearer token refused: %1 did not accept it."));
    case RedirectRefused:
        return orvelI18nd(domain, "The redirection from %1 was not followed.").subs(subject).toString();
    case AnswerTooLarge:
        return orvelI18nd(domain, "The answer from %1 is too large: it exceeds the size limit of %2 bytes.")
            .subs(subject)
            .subs(detail)
            .toString();
    case Cancelled:
        return orvelI18nd(domain, "The request for %1 was cancelled.").subs(subject).toString();
    case UnsupportedProtocol:
        return orvelI18nd(domain, "The protocol %1 is not supported.").subs(subject).toString();
    case MalformedUrl:
        return orvelI18nd(domain, "Malformed URL %1.").subs(subject).toString();
    case InternalError:
        return orvelI18nd(domain, "Internal error in the transfer layer: %1").subs(subject).toString();
    case InvalidHeader:
        return orvelI18nd(domain,
            "The request was not sent: the header %1 contains a line break, NUL or another control "
            "character.")
            .subs(subject)
            .toString();
    case NoContent:
        return orvelI18nd(domain, "The server sent no content for %1.").subs(subject).toString();
    case WorkerDefined:
        return errorText;
    default:
        // Shows the unsplit errorText, since nothing is known about its layout for such a code.
        return orvelI18nd(domain, "Unknown error code %1: %2").subs(errorCode).subs(errorText).toString();
    }
}

} // namespace OrvelIO
