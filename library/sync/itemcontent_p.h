// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <Quenor/davcollection.h>
#include <Quenor/quenor_export.h>

#include <QByteArray>
#include <QString>

/*
 * What the sync checks of an item's body: whether it is what its collection
 * holds before it replaces anything (a login page or an empty body taken for
 * an event would overwrite the user's copy with junk), whether a local item
 * may go to the server, and its UID.
 */
namespace Quenor::ItemContent {

enum class Kind { Calendar, Contact, Either };

// What the collection's items are, by its protocol or, for GroupDAV, its
// content types.
QUENOR_TESTS_EXPORT Kind kindOf(const DavCollection &collection);

// Empty when `data` is one complete iCalendar object (Calendar) or vCard
// (Contact) as a server sent it; otherwise why not, translated.
QUENOR_TESTS_EXPORT QString downloadProblem(const QByteArray &data, Kind kind);
// Empty when `data` is one iCalendar object or vCard whose components the
// collection takes; otherwise why not, translated (the caller names the
// file). Refused as well: bytes that are not UTF-8 or a CHARSET other than
// UTF-8, a byte order mark, carriage returns without a line feed (servers
// refuse or change all of these), and an item without exactly one UID.
QUENOR_TESTS_EXPORT QString uploadProblem(
    const QByteArray &data, Kind kind, DavCollection::ContentTypes types);

// ".ics" or ".vcf": what a file of this body is called.
QUENOR_TESTS_EXPORT QString extension(const QByteArray &data, Kind kind);
// The MIME type a PUT of `data` carries.
QUENOR_TESTS_EXPORT QString contentType(const QByteArray &data, Kind kind);

// The UID of the item (the first UID line of its unfolded content); empty
// when it has none.
QUENOR_TESTS_EXPORT QString uidOf(const QByteArray &data);

// Whether two bodies hold the same lines in any order: servers store an item
// with its properties reordered, so an item found where a lost answer left it
// is told apart from another one this way.
QUENOR_TESTS_EXPORT bool sameContent(const QByteArray &a, const QByteArray &b);

} // namespace Quenor::ItemContent
