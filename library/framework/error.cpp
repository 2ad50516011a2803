/*
 * Turns an error number, an HTTP status, a transfer error code and some texts into the message
 * shown to the user. Error holds these values in an ErrorPrivate, and errorText() builds the
 * message from them on each call. It chooses by error number how the open placeholders of
 * messageOf() are filled: with the status, with the internal text, or not at all. For failed
 * requests the detail is composed first, with what the server said taking precedence over the
 * transfer layer's own detail, and withStatus() then puts it into the message.
 */
#include <Quenor/error.h>

#include <Orvel/orveli18n.h>
#include <Orvel/orvelio.h>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {
// The short reason shown for a failed request, by HTTP status.
QString requestFailureReason(int responseCode)
{
    // The status itself is not part of the reason, since the message around it adds the number: a
    // 500 gives "HTTP error" here and ends in "(500)" there.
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

// The short reason of a 403 that names a DAV precondition: the server
// refused what was sent, which no other rights would change.
QString refusalReason()
{
    return orvelI18nd("libquenor6", "Refused by the server").toString();
}

// The messages of messageOf() whose second placeholder is the HTTP status,
// for a failure without one: "(0)" would name a status that never came.
OrvelLocalizedString messageWithoutStatus(ErrorNumber number)
{
    // The numbers listed here are those that errorText() passes to withStatus(). A number added
    // there needs an entry here too, or a failure without a status is shown with "(0)". An empty
    // result means that there is no such variant.
    switch (number) {
    case ErrRequest:
        return orvelI18nd("libquenor6", "There was a problem with the request.\n%1");
    case ErrServerUnrecoverable:
        return orvelI18nd("libquenor6",
            "The server encountered an error that prevented it from completing your request: %1");
    case ErrCollectionDelete:
        return orvelI18nd("libquenor6",
            "There was a problem with the request. The collection has not been deleted from the server.\n%1");
    case ErrCollectionModify:
        return orvelI18nd("libquenor6",
            "There was a problem with the request. The collection has not been modified on the server.\n%1");
    case ErrCollectionCreate:
        return orvelI18nd("libquenor6",
            "There was a problem with the request. The collection has not been created on the server.\n%1");
    case ErrItemCreate:
        return orvelI18nd("libquenor6",
            "There was a problem with the request. The item has not been created on the server.\n%1");
    case ErrItemDelete:
        return orvelI18nd("libquenor6",
            "There was a problem with the request. The item has not been deleted from the server.\n%1");
    case ErrItemModify:
        return orvelI18nd("libquenor6",
            "There was a problem with the request. The item was not modified on the server.\n%1");
    case ErrFreeBusy:
        return orvelI18nd("libquenor6", "There was a problem with the free-busy request.\n%1");
    default:
        return OrvelLocalizedString();
    }
}

// The message of an error number, placeholders still open; empty for
// numbers without one. The literal texts are what xgettext extracts.
OrvelLocalizedString messageOf(ErrorNumber number)
{
    // What %1 stands for depends on the number: the failure detail for messages that also have %2,
    // the HTTP status for ErrAnswerUnreadable, and the internal error text for the others. A
    // message whose placeholders change has to be matched by its case in errorText().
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
    case ErrAnswerTooLong:
        return orvelI18nd("libquenor6",
            "The server's answer lists more than %1 entries, the limit for one answer; it was given up and "
            "nothing of it was used.");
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
    case ErrSyncTooManyRounds:
        return orvelI18nd("libquenor6",
            "The server still announced more changes after %1 rounds of listing them; the listing was "
            "given up.");
    case ErrItemsQueryNotSupported:
        return orvelI18nd("libquenor6", "Protocol for the collection does not support queries for item data");
    case ErrFreeBusy:
        return orvelI18nd("libquenor6", "There was a problem with the free-busy request.\n%1 (%2).");
    case ErrFreeBusyNotSupported:
        return orvelI18nd(
            "libquenor6", "No free-busy information: the server does not offer free-busy for this calendar.");
    case ErrFreeBusyUnreadable:
        return orvelI18nd("libquenor6", "The server's free-busy answer could not be read: %1");
    // There is no default label, so a compiler that checks switches over enums can point out a
    // number that was added without a message.
    case NoError:
        break;
    }
    return OrvelLocalizedString();
}
} // namespace

// The values behind an Error, and the helpers that compose the failure detail from them.
// QSharedData supplies the reference count for sharing one object between copies.
class ErrorPrivate : public QSharedData
{
public:
    // What the server said, as one piece: "condition: description".
    QString serverWords() const;
    // The transfer's sentence (translatedJobError()) with what the server
    // said in place of the detail the transfer layer took from the answer.
    QString failureWithServerWords() const;
    // The message with T and R filled, or without R where there is none.
    QString withStatus(const QString &detail) const;

    ErrorNumber errorNumber = NoError;
    // 0 stands for a failure without an HTTP status, and withStatus() then leaves the number out
    // of the message.
    int responseCode = 0;
    // Values below 1 mean that the transfer layer reported no error of its own; the internal text
    // is then used as it stands and not passed to buildErrorString().
    int jobErrorCode = 0;
    // Its form depends on the failure: the URL and, after a line break, a detail for a failed
    // transfer; a text starting with the status for a DAV request; or the bare value for %1, such
    // as the limit in ErrAnswerTooLong.
    QString internalErrorText;
    QString serverCondition;
    QString serverDescription;
};

QString ErrorPrivate::serverWords() const
{
    // With one part missing the sum is just the other part, and with both missing it is empty, so
    // no stray ": " appears.
    if (serverCondition.isEmpty() || serverDescription.isEmpty()) {
        return serverCondition + serverDescription;
    }
    return serverCondition + u": "_s + serverDescription;
}

// Three forms of internal text are told apart here: a transfer error with an answer, a transfer
// error without one, and a text without a transfer error code. The server's words replace the
// detail in the first, are left out in the second, and are appended to or replace the text in the
// third.
QString ErrorPrivate::failureWithServerWords() const
{
    // A temporary Error without the server's words, because translatedJobError() is a member of
    // Error and works on the code and text alone.
    const Error plain(errorNumber, responseCode, internalErrorText, jobErrorCode);
    const QString words = serverWords();
    if (words.isEmpty()) {
        return plain.translatedJobError();
    }
    // These are the codes for which the server did answer, so its words can take the place of the
    // detail.
    switch (jobErrorCode) {
    case OrvelIO::AccessDenied:
    case OrvelIO::DoesNotExist:
    case OrvelIO::Conflict:
    case OrvelIO::ServerError:
    case OrvelIO::HttpError:
    case OrvelIO::TokenRefused: {
        // The URL, then the server's words as the transfer layer's detail.
        const int code = jobErrorCode == OrvelIO::AccessDenied && !serverCondition.isEmpty()
            ? int(OrvelIO::HttpError)
            : jobErrorCode;
        // The first line of the text is the URL. The old detail after the line break is cut off
        // and the server's words take its place. Denied access with a named condition is worded as
        // an HTTP error, because the condition and not missing rights explains the refusal.
        return OrvelIO::buildErrorString(code, internalErrorText.section(u'\n', 0, 0) + u'\n' + words);
    }
    default:
        break;
    }
    if (jobErrorCode >= 1) {
        return plain.translatedJobError(); // no answer came, nobody said anything
    }
    // A DAV request's text is the status line, maybe with the first line
    // of a text answer after ": ", which the words replace.
    const QString status = QString::number(responseCode);
    // The separator after the number keeps a text that merely begins with the same digits from
    // matching: for status 412, "412 Precondition Failed" matches and "4120 items" does not.
    if (internalErrorText == status || internalErrorText.startsWith(status + u' ')
        || internalErrorText.startsWith(status + u':')) {
        // With the words "no-conflict", the text "412 Precondition Failed: try again" becomes "412
        // Precondition Failed: no-conflict". Just the part before the first ": " is kept.
        return internalErrorText.section(u": "_s, 0, 0) + u": "_s + words;
    }
    // A text that is the server's description already would otherwise be shown twice.
    if (internalErrorText.isEmpty() || internalErrorText == serverDescription) {
        return words;
    }
    // Any other text carries information of its own, so it is kept and the server's words follow
    // in parentheses.
    return internalErrorText + u" ("_s + words + u')';
}

QString ErrorPrivate::withStatus(const QString &detail) const
{
    // Without a status the variant with one placeholder is used. If the number has no such
    // variant, the code falls through to the usual message.
    if (responseCode == 0) {
        const OrvelLocalizedString message = messageWithoutStatus(errorNumber);
        if (!message.isEmpty()) {
            return message.subs(detail).toString();
        }
    }
    // The order of the two calls matters: the detail fills %1 and the status fills %2.
    return messageOf(errorNumber).subs(detail).subs(responseCode).toString();
}

// The defaults of ErrorPrivate apply: NoError, zero codes and empty texts, for which errorText()
// is empty.
Error::Error() : d(new ErrorPrivate) { }

Error::Error(ErrorNumber errNo, int responseCode, const QString &errorText, int jobErrorCode)
    : d(new ErrorPrivate)
{
    d->errorNumber = errNo;
    d->responseCode = responseCode;
    d->jobErrorCode = jobErrorCode;
    d->internalErrorText = errorText;
}

// Delegates to the shorter constructor and adds the server's words, which stay empty in errors
// made without them.
Error::Error(ErrorNumber errNo, int responseCode, const QString &errorText, int jobErrorCode,
    const QString &serverCondition, const QString &serverDescription)
    : Error(errNo, responseCode, errorText, jobErrorCode)
{
    d->serverCondition = serverCondition;
    d->serverDescription = serverDescription;
}

// The special members are defaulted here and not in the class, because copying and destroying the
// private data needs the complete ErrorPrivate, which is defined in this file.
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

QString Error::serverCondition() const
{
    return d->serverCondition;
}

QString Error::serverDescription() const
{
    return d->serverDescription;
}

// Leaves the server's condition and description out; failureWithServerWords() relies on that to
// get the plain sentence.
QString Error::translatedJobError() const
{
    // Without a transfer error code, or for a code whose text is already a
    // sentence of its own, the text stands as it is.
    if (d->jobErrorCode < 1 || d->jobErrorCode == OrvelIO::WorkerDefined) {
        return d->internalErrorText;
    }
    return OrvelIO::buildErrorString(d->jobErrorCode, d->internalErrorText);
}

// Each group of cases below fits the placeholders of its messages in messageOf(), so moving a
// number to another group leaves a placeholder open or a value unused.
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
        return d->withStatus(d->failureWithServerWords());
    // A failed GET with status 404 and the text "URL, line break, Gone" gives the reason "Resource
    // not found: Gone", and the message ends in "Resource not found: Gone (404)."
    case ErrRequest: {
        // A failure without an answer names itself (host not found,
        // refused, ...), and so does a refused token, which is no wrong
        // password; an HTTP status gets its short reason and what the
        // server said.
        if ((d->responseCode == 0 && d->jobErrorCode >= 1) || d->jobErrorCode == OrvelIO::TokenRefused) {
            // withStatus() covers both situations: a failure without a status gets the message
            // without a number, while a refused token that came with a 401 still shows "(401)".
            return d->withStatus(d->failureWithServerWords());
        }
        // The transfer text of a failed GET is the URL, then after a line
        // break the server's words; a DAV request's is those words alone.
        // What the server said in the body of its answer comes first.
        QString reason = d->responseCode == 403 && !d->serverCondition.isEmpty()
            ? refusalReason()
            : requestFailureReason(d->responseCode);
        // For a 403 with a condition, the reason becomes "Refused by the server: " followed by the
        // condition and, if there is one, the description.
        QString said = d->serverWords();
        if (said.isEmpty()) {
            // Section 1 is everything after the first line break, so the URL is dropped; a text
            // without a line break yields nothing and the short reason stands alone.
            said = d->jobErrorCode >= 1 ? d->internalErrorText.section(u'\n', 1) : d->internalErrorText;
        }
        if (!said.isEmpty()) {
            reason += u": "_s + said;
        }
        return d->withStatus(reason);
    }
    case ErrAnswerUnreadable:
        // The message with a placeholder would name HTTP status 0, so a failure without a status
        // has its own wording.
        if (d->responseCode == 0) {
            return orvelI18nd("libquenor6",
                "The server's answer could not be read: it is not a complete WebDAV multistatus document.")
                .toString();
        }
        return messageOf(d->errorNumber).subs(d->responseCode).toString();
    case ErrServiceElsewhere:
    case ErrServiceLookup:
    case ErrAnswerTooLong:
    case ErrSyncTooManyRounds:
        // The internal text is the value itself here: the other server's URL, the reason of the
        // failed lookup, the limit of entries or the number of rounds. Code that records one of
        // these errors has to pass exactly that, not a sentence.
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
        // These messages have no placeholder, so an internal text recorded with them does not
        // show; it remains available through internalErrorText().
        return messageOf(d->errorNumber).toString();
    case ErrFreeBusyUnreadable:
        return messageOf(d->errorNumber).subs(d->internalErrorText).toString();
    case ErrCollectionCreateProperties:
    case ErrCollectionModifyResponse: {
        QString text = messageOf(d->errorNumber).toString();
        // The message is complete without the server's details, so they are added on lines of
        // their own and just when there are some.
        if (!d->internalErrorText.isEmpty()) {
            text += orvelI18nd("libquenor6", "\nThe server returned more information:\n%1")
                        .subs(d->internalErrorText)
                        .toString();
        }
        return text;
    }
    // NoError leaves the switch and ends in the same empty text as a number that is not in the
    // enum.
    case NoError:
        break;
    }
    // Numbers outside the table, 0 included.
    return QString();
}

} // namespace Quenor
