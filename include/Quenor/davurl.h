#pragma once

#include <Quenor/enums.h>
#include <Quenor/quenor_export.h>

#include <QSharedDataPointer>
#include <QUrl>

class QDataStream;

namespace Quenor {

class DavUrlPrivate;

/*
 * A URL together with the DAV dialect spoken there. The URL carries the
 * user's credentials as user information; toDisplayString() is the form
 * without them, used wherever the library shows or compares URLs.
 */
class QUENOR_EXPORT DavUrl
{
public:
    DavUrl();
    DavUrl(const QUrl &url, Protocol protocol);
    DavUrl(const DavUrl &other);
    DavUrl(DavUrl &&other) noexcept;
    DavUrl &operator=(const DavUrl &other);
    DavUrl &operator=(DavUrl &&other) noexcept;
    ~DavUrl();

    void setUrl(const QUrl &url);
    QUrl url() const;

    void setProtocol(Protocol protocol);
    Protocol protocol() const;

    // The URL without user name and password, pretty-decoded.
    QString toDisplayString() const;

private:
    QSharedDataPointer<DavUrlPrivate> d;
};

// Stream format: the protocol number as decimal QString, then the QUrl.
QUENOR_EXPORT QDataStream &operator<<(QDataStream &stream, const DavUrl &url);
QUENOR_EXPORT QDataStream &operator>>(QDataStream &stream, DavUrl &url);

} // namespace Quenor

Q_DECLARE_TYPEINFO(Quenor::DavUrl, Q_RELOCATABLE_TYPE);
