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
    DavItem();
    DavItem(const DavUrl &url, const QString &contentType, const QByteArray &data, const QString &etag);
    DavItem(const DavItem &other);
    DavItem(DavItem &&other) noexcept;
    DavItem &operator=(const DavItem &other);
    DavItem &operator=(DavItem &&other) noexcept;
    ~DavItem();

    void setUrl(const DavUrl &url);
    DavUrl url() const;

    void setContentType(const QString &contentType);
    QString contentType() const;

    void setData(const QByteArray &data);
    QByteArray data() const;

    void setEtag(const QString &etag);
    QString etag() const;

private:
    QSharedDataPointer<DavItemPrivate> d;
};

// Stream format: URL (as DavUrl), content type, data, etag.
QUENOR_EXPORT QDataStream &operator<<(QDataStream &stream, const DavItem &item);
QUENOR_EXPORT QDataStream &operator>>(QDataStream &stream, DavItem &item);

} // namespace Quenor

Q_DECLARE_TYPEINFO(Quenor::DavItem, Q_RELOCATABLE_TYPE);
