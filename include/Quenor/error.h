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
    Error(ErrorNumber errNo, int responseCode, const QString &errorText, int jobErrorCode);
    Error(const Error &other);
    Error(Error &&other) noexcept;
    Error &operator=(const Error &other);
    Error &operator=(Error &&other) noexcept;
    ~Error();

    ErrorNumber errorNumber() const;
    int responseCode() const;
    QString internalErrorText() const;
    int jobErrorCode() const;

    // The transfer layer's sentence for the transfer error, or the internal
    // text itself where there is no transfer error code.
    QString translatedJobError() const;
    QString errorText() const;

private:
    QSharedDataPointer<ErrorPrivate> d;
};

} // namespace Quenor
