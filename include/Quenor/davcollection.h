#pragma once

#include <Quenor/davurl.h>
#include <Quenor/enums.h>
#include <Quenor/quenor_export.h>

#include <QColor>
#include <QFlags>
#include <QSharedDataPointer>
#include <QString>

namespace Quenor {

class DavCollectionPrivate;

/*
 * A calendar, address book or GroupDAV folder as discovered on the server.
 */
class QUENOR_EXPORT DavCollection
{
public:
    // What a collection holds; calendar flags follow the component names of
    // its supported-calendar-component-set (RFC 4791, 5.2.3).
    enum ContentType {
        Events = 1,
        Todos = 2,
        Contacts = 4,
        FreeBusy = 8,
        Journal = 16,
        Calendar = 32,
    };
    Q_DECLARE_FLAGS(ContentTypes, ContentType)

    // No content types, no privileges.
    DavCollection();
    // Privileges All.
    DavCollection(const DavUrl &url, const QString &displayName, ContentTypes contentTypes);
    DavCollection(const DavCollection &other);
    DavCollection(DavCollection &&other) noexcept;
    DavCollection &operator=(const DavCollection &other);
    DavCollection &operator=(DavCollection &&other) noexcept;
    ~DavCollection();

    void setCTag(const QString &ctag);
    QString CTag() const;

    // DAV:sync-token (RFC 6578, 4): the state to list changes from with
    // DavSyncCollectionJob; empty where the server has none.
    void setSyncToken(const QString &token);
    QString syncToken() const;

    void setUrl(const DavUrl &url);
    DavUrl url() const;

    void setDisplayName(const QString &displayName);
    QString displayName() const;

    // Invalid until set.
    void setColor(const QColor &color);
    QColor color() const;

    void setContentTypes(ContentTypes contentTypes);
    ContentTypes contentTypes() const;

    void setPrivileges(Privileges privileges);
    Privileges privileges() const;

private:
    QSharedDataPointer<DavCollectionPrivate> d;
};

} // namespace Quenor

Q_DECLARE_OPERATORS_FOR_FLAGS(Quenor::DavCollection::ContentTypes)
Q_DECLARE_TYPEINFO(Quenor::DavCollection, Q_RELOCATABLE_TYPE);
