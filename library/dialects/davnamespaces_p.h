// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QLatin1String>

/*
 * XML namespaces and the element names the library writes and reads, one
 * block per namespace. Constant expressions, so nothing runs at load.
 */
namespace Quenor {

// RFC 4918, 21.2; RFC 3744 for the privilege elements.
namespace DavNs {
inline constexpr QLatin1String uri { "DAV:" };
inline constexpr QLatin1String multistatus { "multistatus" };
inline constexpr QLatin1String response { "response" };
inline constexpr QLatin1String href { "href" };
inline constexpr QLatin1String propstat { "propstat" };
inline constexpr QLatin1String status { "status" };
inline constexpr QLatin1String propfind { "propfind" };
inline constexpr QLatin1String prop { "prop" };
inline constexpr QLatin1String allprop { "allprop" };
inline constexpr QLatin1String displayname { "displayname" };
inline constexpr QLatin1String currentUserPrincipal { "current-user-principal" };
inline constexpr QLatin1String resourcetype { "resourcetype" };
inline constexpr QLatin1String collection { "collection" };
inline constexpr QLatin1String getetag { "getetag" };
inline constexpr QLatin1String currentUserPrivilegeSet { "current-user-privilege-set" };
inline constexpr QLatin1String privilege { "privilege" };
inline constexpr QLatin1String error { "error" };
// RFC 6578: incremental listing.
inline constexpr QLatin1String syncCollection { "sync-collection" };
inline constexpr QLatin1String syncToken { "sync-token" };
inline constexpr QLatin1String syncLevel { "sync-level" };
inline constexpr QLatin1String validSyncToken { "valid-sync-token" };
inline constexpr QLatin1String numberOfMatchesWithinLimits { "number-of-matches-within-limits" };
// RFC 3253, 3.6: the precondition of a REPORT the resource lacks.
inline constexpr QLatin1String supportedReport { "supported-report" };
// RFC 4918, 9.2 and 9.3; RFC 5689: setting properties, creating collections.
inline constexpr QLatin1String propertyupdate { "propertyupdate" };
inline constexpr QLatin1String set { "set" };
inline constexpr QLatin1String mkcol { "mkcol" };
// RFC 4918, 16: the precondition of a MKCOL on a URL that is taken.
inline constexpr QLatin1String resourceMustBeNull { "resource-must-be-null" };
} // namespace DavNs

// RFC 4791, 4.
namespace CalDavNs {
inline constexpr QLatin1String uri { "urn:ietf:params:xml:ns:caldav" };
inline constexpr QLatin1String calendar { "calendar" };
inline constexpr QLatin1String calendarHomeSet { "calendar-home-set" };
inline constexpr QLatin1String supportedCalendarComponentSet { "supported-calendar-component-set" };
inline constexpr QLatin1String comp { "comp" };
inline constexpr QLatin1String calendarQuery { "calendar-query" };
inline constexpr QLatin1String filter { "filter" };
inline constexpr QLatin1String compFilter { "comp-filter" };
inline constexpr QLatin1String timeRange { "time-range" };
inline constexpr QLatin1String calendarMultiget { "calendar-multiget" };
inline constexpr QLatin1String calendarData { "calendar-data" };
inline constexpr QLatin1String mkcalendar { "mkcalendar" };
inline constexpr QLatin1String calendarDescription { "calendar-description" };
inline constexpr QLatin1String freeBusyQuery { "free-busy-query" };
// RFC 6638: scheduling.
inline constexpr QLatin1String scheduleOutboxUrl { "schedule-outbox-URL" };
inline constexpr QLatin1String calendarUserAddressSet { "calendar-user-address-set" };
inline constexpr QLatin1String scheduleResponse { "schedule-response" };
inline constexpr QLatin1String response { "response" };
inline constexpr QLatin1String recipient { "recipient" };
inline constexpr QLatin1String requestStatus { "request-status" };
} // namespace CalDavNs

// RFC 6352, 10.
namespace CardDavNs {
inline constexpr QLatin1String uri { "urn:ietf:params:xml:ns:carddav" };
inline constexpr QLatin1String addressbook { "addressbook" };
inline constexpr QLatin1String addressbookHomeSet { "addressbook-home-set" };
inline constexpr QLatin1String addressbookMultiget { "addressbook-multiget" };
inline constexpr QLatin1String addressbookQuery { "addressbook-query" };
inline constexpr QLatin1String filter { "filter" };
inline constexpr QLatin1String addressData { "address-data" };
inline constexpr QLatin1String addressbookDescription { "addressbook-description" };
} // namespace CardDavNs

// Apple iCal's calendar colour property.
namespace ICalNs {
inline constexpr QLatin1String uri { "http://apple.com/ns/ical/" };
inline constexpr QLatin1String calendarColor { "calendar-color" };
} // namespace ICalNs

// The CalendarServer project's collection tag (CTag).
namespace CalendarServerNs {
inline constexpr QLatin1String uri { "http://calendarserver.org/ns/" };
inline constexpr QLatin1String getctag { "getctag" };
} // namespace CalendarServerNs

// The GroupDAV resource types.
namespace GroupDavNs {
inline constexpr QLatin1String uri { "http://groupdav.org/" };
inline constexpr QLatin1String veventCollection { "vevent-collection" };
inline constexpr QLatin1String vtodoCollection { "vtodo-collection" };
inline constexpr QLatin1String vcardCollection { "vcard-collection" };
} // namespace GroupDavNs

} // namespace Quenor
