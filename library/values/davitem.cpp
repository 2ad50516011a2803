// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include <Quenor/davitem.h>

#include <QDataStream>

namespace Quenor {

// Holds one item's URL, content type, body and etag in a reference-counted block, and writes and
// reads them as a stream. The accessors change one field at a time, so new data keeps the old etag
// until setEtag() is called.
class DavItemPrivate : public QSharedData
{
public:
    DavUrl url;
    QString contentType;
    QByteArray data;
    QString etag;
};

DavItem::DavItem() : d(new DavItemPrivate) { }

DavItem::DavItem(const DavUrl &url, const QString &contentType, const QByteArray &data, const QString &etag)
    : d(new DavItemPrivate)
{
    d->url = url;
    d->contentType = contentType;
    d->data = data;
    d->etag = etag;
}

DavItem::DavItem(const DavItem &other) = default;
DavItem::DavItem(DavItem &&other) noexcept = default;
DavItem &DavItem::operator=(const DavItem &other) = default;
DavItem &DavItem::operator=(DavItem &&other) noexcept = default;
DavItem::~DavItem() = default;

void DavItem::setUrl(const DavUrl &url)
{
    d->url = url;
}

DavUrl DavItem::url() const
{
    return d->url;
}

void DavItem::setContentType(const QString &contentType)
{
    d->contentType = contentType;
}

QString DavItem::contentType() const
{
    return d->contentType;
}

void DavItem::setData(const QByteArray &data)
{
    d->data = data;
}

QByteArray DavItem::data() const
{
    return d->data;
}

void DavItem::setEtag(const QString &etag)
{
    d->etag = etag;
}

QString DavItem::etag() const
{
    return d->etag;
}

QDataStream &operator<<(QDataStream &stream, const DavItem &item)
{
    // DavUrl's own operator drops user name and password, so an item read back has to be given
    // them again.
    stream << item.url();
    // The fields carry no tags or version; their order is the format, and operator>> must match
    // it.
    stream << item.contentType();
    stream << item.data();
    stream << item.etag();
    return stream;
}

QDataStream &operator>>(QDataStream &stream, DavItem &item)
{
    // Read into temporaries so the target is replaced as a whole.
    DavUrl url;
    QString contentType;
    QByteArray data;
    QString etag;
    stream >> url;
    stream >> contentType;
    stream >> data;
    stream >> etag;
    // The stream status is not consulted: after a short or corrupt stream the item is still
    // replaced, so callers need to check status() themselves.
    item = DavItem(url, contentType, data, etag);
    return stream;
}

} // namespace Quenor
