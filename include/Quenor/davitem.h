#pragma once

#include <Quenor/davurl.h>
#include <Quenor/quenor_export.h>

#include <QByteArray>
#include <QSharedDataPointer>
#include <QString>

class QDataStream;

namespace Quenor {

class DavItemPrivate;

/*
 * One resource inside a collection: its URL, MIME type, content exactly as
 * transferred and entity tag exactly as the server sent it (quotes kept).
 */
class QUENOR_EXPORT DavItem
{
public:
    // An empty item: no URL, no content, no etag.
    DavItem();
    // An item at `url` with its MIME type, content and etag (empty when unknown).
    DavItem(const DavUrl &url, const QString &contentType, const QByteArray &data, const QString &etag);
    ///@{
    // Copies share the data until one of them is changed; a moved-from value may only be assigned to or
    // destroyed.
    DavItem(const DavItem &other);
    DavItem(DavItem &&other) noexcept;
    DavItem &operator=(const DavItem &other);
    DavItem &operator=(DavItem &&other) noexcept;
    ///@}
    ~DavItem();

    ///@{
    // The item's URL and the protocol of its collection.
    void setUrl(const DavUrl &url);
    DavUrl url() const;
    ///@}

    ///@{
    // The MIME type, such as "text/calendar" or "text/vcard".
    void setContentType(const QString &contentType);
    QString contentType() const;
    ///@}

    ///@{
    // The content, byte for byte as transferred.
    void setData(const QByteArray &data);
    QByteArray data() const;
    ///@}

    ///@{
    // The entity tag exactly as the server sent it, quotes and W/ prefix kept; empty when unknown.
    void setEtag(const QString &etag);
    QString etag() const;
    ///@}

private:
    QSharedDataPointer<DavItemPrivate> d;
};

// Stream format: URL (as DavUrl, so without user name and password), content type, data, etag.
QUENOR_EXPORT QDataStream &operator<<(QDataStream &stream, const DavItem &item);
// Reads the stream format, also as older versions wrote it (the URL with its user information).
QUENOR_EXPORT QDataStream &operator>>(QDataStream &stream, DavItem &item);

} // namespace Quenor

Q_DECLARE_TYPEINFO(Quenor::DavItem, Q_RELOCATABLE_TYPE);
