#include "values/davurl_p.h"

#include <QDataStream>

namespace Quenor {

DavUrl DavUrlPrivate::withPath(const QUrl &origin, const QString &path, Protocol protocol)
{
    DavUrl url;
    url.d->protocol = protocol;
    url.d->base = origin;
    url.d->path = path;
    return url;
}

DavUrl DavUrlPrivate::withPathBelow(const QUrl &origin, const QString &tail, Protocol protocol)
{
    return withPath(origin, tail, protocol);
}

QUrl DavUrlPrivate::url() const
{
    if (path.isNull()) {
        return base;
    }
    QUrl url = base;
    if (path.startsWith(u'/')) {
        url.setPath(path, QUrl::TolerantMode);
    } else {
        url.setPath(base.path(QUrl::FullyEncoded) + path, QUrl::TolerantMode);
    }
    return url;
}

DavUrl::DavUrl() : d(new DavUrlPrivate) { }

DavUrl::DavUrl(const QUrl &url, Protocol protocol) : d(new DavUrlPrivate)
{
    d->base = url;
    d->protocol = protocol;
}

DavUrl::DavUrl(const DavUrl &other) = default;
DavUrl::DavUrl(DavUrl &&other) noexcept = default;
DavUrl &DavUrl::operator=(const DavUrl &other) = default;
DavUrl &DavUrl::operator=(DavUrl &&other) noexcept = default;
DavUrl::~DavUrl() = default;

void DavUrl::setUrl(const QUrl &url)
{
    d->base = url;
    d->path = QString();
}

QUrl DavUrl::url() const
{
    return d->url();
}

void DavUrl::setProtocol(Protocol protocol)
{
    d->protocol = protocol;
}

Protocol DavUrl::protocol() const
{
    return d->protocol;
}

QString DavUrl::toDisplayString() const
{
    // The same text as adjusted(RemoveUserInfo).toDisplayString(), without
    // the copy of the URL: listing renders this key for every item.
    return d->url().toDisplayString(QUrl::RemoveUserInfo);
}

QDataStream &operator<<(QDataStream &stream, const DavUrl &url)
{
    stream << QString::number(static_cast<int>(url.protocol()), 10);
    // A stream is for keeping, and a password must not be kept with it: the
    // user name goes too, the application holds both. Older streams that
    // carry them still read, as they were written.
    stream << url.url().adjusted(QUrl::RemoveUserInfo);
    return stream;
}

QDataStream &operator>>(QDataStream &stream, DavUrl &url)
{
    QString protocolText;
    QUrl u;
    stream >> protocolText >> u;
    // Anything that is not a 32-bit decimal number reads as CalDav (0); a
    // number outside the enumeration is kept as it is.
    bool ok = false;
    int value = protocolText.toInt(&ok, 10);
    if (!ok) {
        value = 0;
    }
    url = DavUrl(u, static_cast<Protocol>(value));
    return stream;
}

} // namespace Quenor
