#pragma once

#include <Quenor/enums.h>
#include <Quenor/quenor_export.h>

#include <QMetaType>
#include <QSharedDataPointer>
#include <QString>

namespace Quenor {

class ErrorPrivate;

/*
 * What went wrong in a job: the job's error number, the HTTP status of the
 * failed response, the transfer layer's error code and its own text.
 * errorText() is the translated sentence for the user.
 */
class QUENOR_EXPORT Error
{
public:
    Error();
    // A failure: the library's error number, the HTTP status (0 without one), the transfer layer's
    // detail text and its error code (0 without one).
    Error(ErrorNumber errNo, int responseCode, const QString &errorText, int jobErrorCode);
    // A failure with what the server said about it: see serverCondition() and serverDescription().
    Error(ErrorNumber errNo, int responseCode, const QString &errorText, int jobErrorCode,
        const QString &serverCondition, const QString &serverDescription);
    ///@{
    // Copies share the data until one of them is changed; a moved-from value may only be assigned to or
    // destroyed.
    Error(const Error &other);
    Error(Error &&other) noexcept;
    Error &operator=(const Error &other);
    Error &operator=(Error &&other) noexcept;
    ///@}
    ~Error();

    // What failed, as the library names it; NoError for a default-constructed Error.
    ErrorNumber errorNumber() const;
    // The HTTP status of the failed request; 0 when the server gave none.
    int responseCode() const;
    // The transfer layer's detail text, untranslated (a host name or URL, never with a password).
    QString internalErrorText() const;
    // The transfer layer's error code (OrvelIO::TransferError); 0 when the transfer itself succeeded.
    int jobErrorCode() const;
    // The DAV precondition or postcondition the server named in the DAV:error body of its answer
    // (RFC 4918, 16; RFC 4791, 5.3.2.1; RFC 6352, 6.3.2.1), such as "valid-calendar-data", followed by the
    // href it names, if any, in parentheses; several are joined by ", ". Empty when it named none.
    QString serverCondition() const;
    // The server's own words about the failure: the DAV:responsedescription of its DAV:error body, or
    // the text of a plain-text answer or an error page; one line without control characters, at most 200
    // characters. Empty when it said nothing that can be quoted.
    QString serverDescription() const;

    // The transfer layer's sentence for the transfer error, or the internal
    // text itself where there is no transfer error code.
    QString translatedJobError() const;
    // The whole translated sentence for the user: what failed, the HTTP status and the detail, with
    // the server's condition and words where it gave them (a 403 naming a condition is then no
    // "access denied"). Without an HTTP status (0) no status is shown.
    QString errorText() const;

private:
    QSharedDataPointer<ErrorPrivate> d;
};

} // namespace Quenor
