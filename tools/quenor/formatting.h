// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/davcollection.h>
#include <Quenor/davitem.h>
#include <Quenor/enums.h>

#include <QJsonObject>
#include <QString>
#include <QStringList>

class QColor;

// How values of the library look in tables and in JSON.
namespace Formatting {

QStringList contentTypeNames(Quenor::DavCollection::ContentTypes types);
QStringList privilegeNames(Quenor::Privileges privileges);
QString colorText(const QColor &color); // #RRGGBB or #RRGGBBAA, empty when invalid
QString itemKind(const QString &contentType); // event, todo, journal, contact or the type itself
QString protocolTitle(Quenor::Protocol protocol); // CalDAV, CardDAV or GroupDAV, as people write them

QJsonObject collectionJson(const Quenor::DavCollection &collection);
QJsonObject itemJson(const Quenor::DavItem &item, bool withData);

} // namespace Formatting
