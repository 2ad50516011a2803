// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include <Quenor/davcollection.h>

namespace Quenor {

// Keeps the description of one collection in a reference-counted block that the public class
// reaches through d. Setters and getters pass values straight through without checking them or
// adjusting related ones: setUrl(), for example, leaves the CTag and sync token as they were.
class DavCollectionPrivate : public QSharedData
{
public:
    DavCollection::ContentTypes contentTypes;
    QString CTag;
    QString syncToken;
    DavUrl url;
    QString displayName;
    QColor color;
    Privileges privileges;
};

// Unlike the constructor below, this one grants no privileges explicitly; a caller that fills the
// object by setters must set them too.
DavCollection::DavCollection() : d(new DavCollectionPrivate) { }

DavCollection::DavCollection(const DavUrl &url, const QString &displayName, ContentTypes contentTypes)
    : d(new DavCollectionPrivate)
{
    d->contentTypes = contentTypes;
    d->url = url;
    d->displayName = displayName;
    // Without a privilege set from the server, assume full rights.
    d->privileges = Quenor::All;
}

// Defaulted here rather than in the header because copying and destroying d need the complete
// DavCollectionPrivate.
DavCollection::DavCollection(const DavCollection &other) = default;
// The source gives up its data block, so afterwards it should only be assigned to or destroyed.
DavCollection::DavCollection(DavCollection &&other) noexcept = default;
DavCollection &DavCollection::operator=(const DavCollection &other) = default;
DavCollection &DavCollection::operator=(DavCollection &&other) noexcept = default;
DavCollection::~DavCollection() = default;

void DavCollection::setCTag(const QString &ctag)
{
    d->CTag = ctag;
}

QString DavCollection::CTag() const
{
    return d->CTag;
}

void DavCollection::setSyncToken(const QString &token)
{
    d->syncToken = token;
}

QString DavCollection::syncToken() const
{
    return d->syncToken;
}

void DavCollection::setUrl(const DavUrl &url)
{
    d->url = url;
}

DavUrl DavCollection::url() const
{
    return d->url;
}

void DavCollection::setDisplayName(const QString &displayName)
{
    d->displayName = displayName;
}

QString DavCollection::displayName() const
{
    return d->displayName;
}

void DavCollection::setColor(const QColor &color)
{
    d->color = color;
}

QColor DavCollection::color() const
{
    return d->color;
}

void DavCollection::setContentTypes(ContentTypes contentTypes)
{
    d->contentTypes = contentTypes;
}

DavCollection::ContentTypes DavCollection::contentTypes() const
{
    return d->contentTypes;
}

// Replaces the whole set, including the full rights assumed at construction; nothing is merged.
void DavCollection::setPrivileges(Privileges privileges)
{
    d->privileges = privileges;
}

Privileges DavCollection::privileges() const
{
    return d->privileges;
}

} // namespace Quenor
