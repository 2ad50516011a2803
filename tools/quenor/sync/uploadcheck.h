#pragma once

#include "itembody.h"

#include <Quenor/davcollection.h>

#include <QByteArray>
#include <QString>

/*
 * Checks of a local file before it goes to the server: what a server
 * refuses, or worse stores and hands to every other client, is better
 * named here.
 */
namespace UploadCheck {

// What the collection's items are, by its protocol or, for GroupDAV, its
// content types.
ItemBody::Kind kindOf(const Quenor::DavCollection &collection);

// Empty when `data` is one iCalendar object (Calendar) or vCard (Contact)
// whose components the collection takes; otherwise why not, for the user.
QString problem(const QByteArray &data, ItemBody::Kind kind, Quenor::DavCollection::ContentTypes types);

// Whether two bodies hold the same lines in any order: servers store an
// item with its properties reordered, so an item found at the place a
// killed run uploaded it to is told apart from another one this way.
bool sameContent(const QByteArray &a, const QByteArray &b);

} // namespace UploadCheck
