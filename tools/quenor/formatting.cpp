// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "formatting.h"

#include "session.h"

#include <QColor>
#include <QJsonArray>

using namespace Qt::StringLiterals;

namespace Formatting {

// Several flags may be set, giving several names in the order of the table. A flag that is not in
// the table is left out of the result without notice, so a new content type needs a row here.
QStringList contentTypeNames(Quenor::DavCollection::ContentTypes types)
{
    static const QList<std::pair<Quenor::DavCollection::ContentType, QString>> names = {
        { Quenor::DavCollection::Events, u"events"_s },
        { Quenor::DavCollection::Todos, u"todos"_s },
        { Quenor::DavCollection::Journal, u"journals"_s },
        { Quenor::DavCollection::FreeBusy, u"freebusy"_s },
        { Quenor::DavCollection::Calendar, u"calendar"_s },
        { Quenor::DavCollection::Contacts, u"contacts"_s },
    };
    QStringList result;
    for (const auto &[flag, name] : names) {
        if (types.testFlag(flag))
            result.append(name);
    }
    return result;
}

// Works like contentTypeNames(). testFlag() asks for all bits of a value, so a privilege made up
// of several bits is listed only when each of them is set.
QStringList privilegeNames(Quenor::Privileges privileges)
{
    static const QList<std::pair<Quenor::Privilege, QString>> names = {
        { Quenor::Read, u"read"_s },
        { Quenor::Write, u"write"_s },
        { Quenor::WriteProperties, u"write-properties"_s },
        { Quenor::WriteContent, u"write-content"_s },
        { Quenor::Unlock, u"unlock"_s },
        { Quenor::ReadAcl, u"read-acl"_s },
        { Quenor::ReadCurrentUserPrivilegeSet, u"read-current-user-privilege-set"_s },
        { Quenor::WriteAcl, u"write-acl"_s },
        { Quenor::Bind, u"bind"_s },
        { Quenor::Unbind, u"unbind"_s },
        { Quenor::All, u"all"_s },
    };
    QStringList result;
    for (const auto &[flag, name] : names) {
        if (privileges.testFlag(flag))
            result.append(name);
    }
    return result;
}

QString colorText(const QColor &color)
{
    if (!color.isValid())
        return QString();
    // An opaque colour gets the short form without alpha.
    if (color.alpha() == 255)
        return color.name(QColor::HexRgb).toUpper();
    // RGBA, as calendar clients write it
    const QString argb = color.name(QColor::HexArgb).toUpper();
    // Qt puts alpha first, so it is moved to the end: "#80FF0000" splits into "FF0000" and "80"
    // and becomes "#FF000080".
    return u'#' + argb.mid(3) + argb.mid(1, 2);
}

// Goes by the end of the type for calendar parts, and the comparison is case-sensitive.
// "text/vcard" gives "contact", while "text/calendar" matches nothing and comes back unchanged.
QString itemKind(const QString &contentType)
{
    if (contentType.endsWith(".event"_L1))
        return u"event"_s;
    if (contentType.endsWith(".todo"_L1))
        return u"todo"_s;
    if (contentType.endsWith(".journal"_L1))
        return u"journal"_s;
    if (contentType == "text/directory"_L1 || contentType.contains("vcard"_L1))
        return u"contact"_s;
    return contentType;
}

// Every key is present even when its value is empty: an invalid colour gives an empty string, and
// no privileges give an empty array.
QJsonObject collectionJson(const Quenor::DavCollection &collection)
{
    QJsonObject o;
    const Quenor::DavUrl url = collection.url();
    o[u"url"_s] = Session::display(url.url());
    o[u"protocol"_s] = protocolArgumentName(url.protocol());
    o[u"displayName"_s] = collection.displayName();
    o[u"ctag"_s] = collection.CTag();
    o[u"color"_s] = colorText(collection.color());
    o[u"contentTypes"_s] = QJsonArray::fromStringList(contentTypeNames(collection.contentTypes()));
    o[u"privileges"_s] = QJsonArray::fromStringList(privilegeNames(collection.privileges()));
    return o;
}

QJsonObject itemJson(const Quenor::DavItem &item, bool withData)
{
    QJsonObject o;
    o[u"url"_s] = Session::display(item.url().url());
    o[u"etag"_s] = item.etag();
    o[u"contentType"_s] = item.contentType();
    // Without withData the key is absent, not empty. Bytes that are not valid UTF-8 turn into
    // replacement characters, so this text need not match the body byte for byte.
    if (withData)
        o[u"data"_s] = QString::fromUtf8(item.data());
    return o;
}

QString protocolTitle(Quenor::Protocol protocol)
{
    switch (protocol) {
    case Quenor::CalDav:
        return u"CalDAV"_s;
    case Quenor::CardDav:
        return u"CardDAV"_s;
    case Quenor::GroupDav:
        return u"GroupDAV"_s;
    }
    // Reached only by a value outside the cases above. Having no default label lets the compiler
    // warn when the enum gains a value that is not handled.
    return u"DAV"_s;
}

} // namespace Formatting
