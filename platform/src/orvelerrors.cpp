#include "orvelerrors_p.h"

#include <Orvel/orveli18n.h>
#include <Orvel/orvelio.h>

namespace OrvelIO {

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
    case QNetworkReply::NoError:
        return false;
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::ContentReSendError:
        return true;
    default:
        // 1-199: connection and proxy level; above: the server's answer to the request.
        return error < QNetworkReply::ContentAccessDenied;
    }
}

int errorForTransport(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
        return CannotConnect;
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
        return WorkerDefined;
    }
}

QString buildErrorString(int errorCode, const QString &errorText)
{
    const char *const domain = "libquenor6";
    switch (errorCode) {
    case NoError:
        return errorText;
    case OrvelJob::KilledJobError:
        return orvelI18nd(domain, "The operation was cancelled.").toString();
    case UnknownHost:
        return orvelI18nd(domain, "Unknown host %1.").subs(errorText).toString();
    case CannotConnect:
        return orvelI18nd(domain, "Could not connect to host %1.").subs(errorText).toString();
    case ConnectionBroken:
        return orvelI18nd(domain, "The connection to host %1 broke off before the answer was complete.")
            .subs(errorText)
            .toString();
    case TimedOut:
        return orvelI18nd(domain, "The server %1 did not answer in time.").subs(errorText).toString();
    case TlsFailure:
        return orvelI18nd(domain, "Could not establish a secure connection to %1.")
            .subs(errorText)
            .toString();
    case ProxyFailure:
        return orvelI18nd(domain, "Could not reach %1 through the proxy server.").subs(errorText).toString();
    case AccessDenied:
        return orvelI18nd(domain, "Access denied to %1.").subs(errorText).toString();
    case DoesNotExist:
        return orvelI18nd(domain, "The resource %1 does not exist.").subs(errorText).toString();
    case Conflict:
        return orvelI18nd(domain, "The server reported a conflict for %1.").subs(errorText).toString();
    case ServerError:
        return orvelI18nd(domain, "The server reported an internal error for %1.").subs(errorText).toString();
    case HttpError:
        return orvelI18nd(domain, "The server refused the request for %1.").subs(errorText).toString();
    case RedirectRefused:
        return orvelI18nd(domain, "The redirection from %1 was not followed.").subs(errorText).toString();
    case Cancelled:
        return orvelI18nd(domain, "The request for %1 was cancelled.").subs(errorText).toString();
    case UnsupportedProtocol:
        return orvelI18nd(domain, "The protocol %1 is not supported.").subs(errorText).toString();
    case MalformedUrl:
        return orvelI18nd(domain, "Malformed URL %1.").subs(errorText).toString();
    case InternalError:
        return orvelI18nd(domain, "Internal error in the transfer layer: %1").subs(errorText).toString();
    case NoContent:
        return orvelI18nd(domain, "The server sent no content for %1.").subs(errorText).toString();
    case WorkerDefined:
        return errorText;
    default:
        return orvelI18nd(domain, "Unknown error code %1: %2").subs(errorCode).subs(errorText).toString();
    }
}

} // namespace OrvelIO
