#include <Quenor/error.h>

#include <Orvel/orveli18n.h>
#include <Orvel/orvelio.h>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {
// The short reason shown for a failed request, by HTTP status.
QString requestFailureReason(int responseCode)
{
    switch (responseCode) {
    case 404:
        return orvelI18nd("libquenor6", "Resource not found").toString();
    case 403:
        return orvelI18nd("libquenor6", "Access forbidden").toString();
    case 401:
        return orvelI18nd("libquenor6", "Invalid username/password").toString();
    default:
        return orvelI18nd("libquenor6", "HTTP error").toString();
    }
}

// The message of an error number, placeholders still open; empty for
// numbers without one. The literal texts are what xgettext extracts.
OrvelLocalizedString messageOf(ErrorNumber number)
{
    switch (number) {
    case ErrRequest:
        return orvelI18nd("libquenor6", "There was a problem with the request.\n%1 (%2).");
    case ErrNoMultiget:
        return orvelI18nd("libquenor6", "Protocol for the collection does not support MULTIGET");
    case ErrServerUnrecoverable:
        return orvelI18nd("libquenor6",
            "The server encountered an error that prevented it from completing your request: %1 (%2)");
    case ErrAnswerUnreadable:
        return orvelI18nd("libquenor6",
            "The server's answer could not be read: it is not a complete WebDAV multistatus document (HTTP "
            "status %1).");
    case ErrCollectionDelete:
        return orvelI18nd("libquenor6",
            "There was a problem with the request. The collection has not been deleted from the server.\n%1 "
            "(%2).");
    case ErrCollectionFetch:
        return orvelI18nd("libquenor6", "Invalid responses from backend");
    case ErrCollectionFetchQueryFocus:
        return orvelI18nd("libquenor6", "Error setting focus for XQuery");
    case ErrCollectionFetchQueryInvalid:
        return orvelI18nd("libquenor6", "Invalid XQuery submitted by DAV implementation");
    case ErrCollectionModify:
        return orvelI18nd("libquenor6",
            "There was a problem with the request. The collection has not been modified on the server.\n%1 "
            "(%2).");
    case ErrCollectionModifyNoProperties:
        return orvelI18nd("libquenor6", "No properties to change or remove");
    case ErrCollectionModifyResponse:
        return orvelI18nd("libquenor6", "There was an error when modifying the properties");
    case ErrCollectionCreate:
        return orvelI18nd("libquenor6",
            "There was a problem with the request. The collection has not been created on the server.\n%1 "
            "(%2).");
    case ErrCollectionExists:
        return orvelI18nd("libquenor6",
            "A collection or another resource already exists at this URL; nothing was changed on it.");
    case ErrCollectionCreateProperties:
        return orvelI18nd("libquenor6",
            "The collection was created on the server, but not all of its properties could be set.");
    case ErrCollectionCreateNotSupported:
        return orvelI18nd("libquenor6", "Protocol for the collection does not support creating collections");
    case ErrServiceElsewhere:
        return orvelI18nd("libquenor6",
            "The server sends the service to %1, another server; the credentials given are not sent "
            "there. Use that URL to log in there.");
    case ErrServiceLookup:
        return orvelI18nd("libquenor6", "The DNS lookup of the service failed: %1");
    case ErrItemCreate:
        return orvelI18nd("libquenor6",
            "There was a problem with the request. The item has not been created on the server.\n%1 (%2).");
    case ErrItemDelete:
        return orvelI18nd("libquenor6",
            "There was a problem with the request. The item has not been deleted from the server.\n%1 (%2).");
    case ErrItemModify:
        return orvelI18nd("libquenor6",
            "There was a problem with the request. The item was not modified on the server.\n%1 (%2).");
    case ErrItemList:
        return orvelI18nd("libquenor6", "There was a problem with the request.");
    case ErrItemListMimeTypes:
        return orvelI18nd("libquenor6",
            "There was a problem with the request. The requested MIME types are not supported.");
    case ErrSyncTokenInvalid:
        return orvelI18nd("libquenor6",
            "The server no longer accepts the synchronization state of the collection; it has to be listed "
            "in full.");
    case ErrSyncNotSupported:
        return orvelI18nd(
            "libquenor6", "The server does not support listing only the changes of the collection.");
    case ErrItemsQueryNotSupported:
        return orvelI18nd("libquenor6", "Protocol for the collection does not support queries for item data");
    case ErrFreeBusy:
        return orvelI18nd("libquenor6", "There was a problem with the free-busy request.\n%1 (%2).");
    case ErrFreeBusyNotSupported:
        return orvelI18nd(
            "libquenor6", "No free-busy information: the server does not offer free-busy for this calendar.");
    case ErrFreeBusyUnreadable:
        return orvelI18nd("libquenor6", "The server's free-busy answer could not be read: %1");
    case NoError:
        break;
    }
    return OrvelLocalizedString();
}
} // namespace

class ErrorPrivate : public QSharedData
{
public:
    ErrorNumber errorNumber = NoError;
    int responseCode = 0;
    int jobErrorCode = 0;
    QString internalErrorText;
};

Error::Error() : d(new ErrorPrivate) { }

Error::Error(ErrorNumber errNo, int responseCode, const QString &errorText, int jobErrorCode)
    : d(new ErrorPrivate)
{
    d->errorNumber = errNo;
    d->responseCode = responseCode;
    d->jobErrorCode = jobErrorCode;
    d->internalErrorText = errorText;
}

Error::Error(const Error &other) = default;
Error::Error(Error &&other) noexcept = default;
Error &Error::operator=(const Error &other) = default;
Error &Error::operator=(Error &&other) noexcept = default;
Error::~Error() = default;

ErrorNumber Error::errorNumber() const
{
    return d->errorNumber;
}

int Error::responseCode() const
{
    return d->responseCode;
}

QString Error::internalErrorText() const
{
    return d->internalErrorText;
}

int Error::jobErrorCode() const
{
    return d->jobErrorCode;
}

QString Error::translatedJobError() const
{
    // Without a transfer error code, or for a code whose text is already a
    // sentence of its own, the text stands as it is.
    if (d->jobErrorCode < 1 || d->jobErrorCode == OrvelIO::WorkerDefined) {
        return d->internalErrorText;
    }
    return OrvelIO::buildErrorString(d->jobErrorCode, d->internalErrorText);
}

QString Error::errorText() const
{
    switch (d->errorNumber) {
    case ErrServerUnrecoverable:
    case ErrCollectionDelete:
    case ErrCollectionModify:
    case ErrCollectionCreate:
    case ErrFreeBusy:
    case ErrItemCreate:
    case ErrItemDelete:
    case ErrItemModify:
        return messageOf(d->errorNumber).subs(translatedJobError()).subs(d->responseCode).toString();
    case ErrRequest: {
        // A failure without an answer names itself (host not found,
        // refused, ...), and so does a refused token, which is no wrong
        // password; an HTTP status gets its short reason and what the
        // server said.
        if ((d->responseCode == 0 && d->jobErrorCode >= 1) || d->jobErrorCode == OrvelIO::TokenRefused) {
            return messageOf(d->errorNumber).subs(translatedJobError()).subs(d->responseCode).toString();
        }
        // The transfer text of a failed GET is the URL, then after a line
        // break the server's words; a DAV request's is those words alone.
        QString reason = requestFailureReason(d->responseCode);
        const QString said
            = d->jobErrorCode >= 1 ? d->internalErrorText.section(u'\n', 1) : d->internalErrorText;
        if (!said.isEmpty()) {
            reason += u": "_s + said;
        }
        return messageOf(d->errorNumber).subs(reason).subs(d->responseCode).toString();
    }
    case ErrAnswerUnreadable: {
        // Where reading stopped, when the reader knows.
        const QString text = messageOf(d->errorNumber).subs(d->responseCode).toString();
        return d->internalErrorText.isEmpty() ? text : text + u' ' + d->internalErrorText;
    }
    case ErrServiceElsewhere:
    case ErrServiceLookup:
        return messageOf(d->errorNumber).subs(d->internalErrorText).toString();
    case ErrNoMultiget:
    case ErrCollectionFetch:
    case ErrCollectionFetchQueryFocus:
    case ErrCollectionFetchQueryInvalid:
    case ErrCollectionModifyNoProperties:
    case ErrItemList:
    case ErrItemListMimeTypes:
    case ErrSyncTokenInvalid:
    case ErrSyncNotSupported:
    case ErrItemsQueryNotSupported:
    case ErrCollectionExists:
    case ErrCollectionCreateNotSupported:
    case ErrFreeBusyNotSupported:
        return messageOf(d->errorNumber).toString();
    case ErrFreeBusyUnreadable:
        return messageOf(d->errorNumber).subs(d->internalErrorText).toString();
    case ErrCollectionCreateProperties:
    case ErrCollectionModifyResponse: {
        QString text = messageOf(d->errorNumber).toString();
        if (!d->internalErrorText.isEmpty()) {
            text += orvelI18nd("libquenor6", "\nThe server returned more information:\n%1")
                        .subs(d->internalErrorText)
                        .toString();
        }
        return text;
    }
    case NoError:
        break;
    }
    // Numbers outside the table, 0 included.
    return QString();
}

} // namespace Quenor
