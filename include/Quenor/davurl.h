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
    // An empty URL; protocol CalDav.
    DavUrl();
    // `url` spoken to with `protocol`. Credentials travel as its user information and are only ever sent to
    // its own origin.
    DavUrl(const QUrl &url, Protocol protocol);
    ///@{
    // Copies share the data until one of them is changed; a moved-from value may only be assigned to or
    // destroyed.
    DavUrl(const DavUrl &other);
    DavUrl(DavUrl &&other) noexcept;
    DavUrl &operator=(const DavUrl &other);
    DavUrl &operator=(DavUrl &&other) noexcept;
    ///@}
    ~DavUrl();

    ///@{
    // The URL, with user information if it was given one.
    void setUrl(const QUrl &url);
    QUrl url() const;
    ///@}

    ///@{
    // The protocol (dialect) spoken to the URL.
    void setProtocol(Protocol protocol);
    Protocol protocol() const;
    ///@}

    // The URL without user name and password, pretty-decoded.
    QString toDisplayString() const;

private:
    QSharedDataPointer<DavUrlPrivate> d;
    friend class DavUrlPrivate;
};

// Stream format: the protocol number as decimal QString, then the QUrl without user name and
// password, so a saved value never holds the password; give the credentials back after reading.
QUENOR_EXPORT QDataStream &operator<<(QDataStream &stream, const DavUrl &url);
// Reads the stream format; a URL with user information, as earlier versions wrote it, reads as
// it was written.
QUENOR_EXPORT QDataStream &operator>>(QDataStream &stream, DavUrl &url);

} // namespace Quenor

Q_DECLARE_TYPEINFO(Quenor::DavUrl, Q_RELOCATABLE_TYPE);
