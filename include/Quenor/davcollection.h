// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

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
    ///@{
    // Copies share the data until one of them is changed; a moved-from value may only be assigned to or
    // destroyed.
    DavCollection(const DavCollection &other);
    DavCollection(DavCollection &&other) noexcept;
    DavCollection &operator=(const DavCollection &other);
    DavCollection &operator=(DavCollection &&other) noexcept;
    ///@}
    ~DavCollection();

    ///@{
    // The collection's CTag (getctag): it changes whenever any item of the collection changes.
    void setCTag(const QString &ctag);
    QString CTag() const;
    ///@}

    ///@{
    // DAV:sync-token (RFC 6578, 4): the state to list changes from with
    // DavSyncCollectionJob; empty where the server has none.
    void setSyncToken(const QString &token);
    QString syncToken() const;
    ///@}

    ///@{
    // The collection's URL and protocol.
    void setUrl(const DavUrl &url);
    DavUrl url() const;
    ///@}

    ///@{
    // The name shown to users (DAV:displayname); may be empty.
    void setDisplayName(const QString &displayName);
    QString displayName() const;
    ///@}

    ///@{
    // The colour shown for the collection (Apple's calendar-color); invalid until set.
    void setColor(const QColor &color);
    QColor color() const;
    ///@}

    ///@{
    // What the collection holds.
    void setContentTypes(ContentTypes contentTypes);
    ContentTypes contentTypes() const;
    ///@}

    ///@{
    // What the current user may do with the collection (current-user-privilege-set).
    void setPrivileges(Privileges privileges);
    Privileges privileges() const;
    ///@}

private:
    QSharedDataPointer<DavCollectionPrivate> d;
};

} // namespace Quenor

Q_DECLARE_OPERATORS_FOR_FLAGS(Quenor::DavCollection::ContentTypes)
Q_DECLARE_TYPEINFO(Quenor::DavCollection, Q_RELOCATABLE_TYPE);
