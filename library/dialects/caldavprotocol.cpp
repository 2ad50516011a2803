// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "dialects/caldavprotocol_p.h"

#include "dialects/davnamespaces_p.h"
#include "dialects/xmlbodywriter_p.h"
#include "dialects/xmlhelpers_p.h"

#include <QUrl>

#include <memory>

using namespace Qt::StringLiterals;
using namespace Quenor;

namespace {

// RFC 4791, 9.7.1: <comp-filter name="COMPONENT"> below the VCALENDAR one,
// with a <time-range> (9.9) when a bound is given.
void appendComponentFilter(QDomDocument &document, QDomElement &calendarFilter, const QString &component,
    const QString &start, const QString &end)
{
    QDomElement componentFilter
        = appendElementNS(document, calendarFilter, CalDavNs::uri, CalDavNs::compFilter);
    setAttributeValue(document, componentFilter, u"name"_s, component);
    // A time-range element needs at least one bound, so with both empty the element is left out
    // and the filter matches on the component type alone.
    if (!start.isEmpty() || !end.isEmpty()) {
        QDomElement timeRange
            = appendElementNS(document, componentFilter, CalDavNs::uri, CalDavNs::timeRange);
        // A missing bound is left out, not written empty, which makes the range open on that side:
        // start "20270101T000000Z" with an empty end matches everything from that moment on.
        if (!start.isEmpty()) {
            setAttributeValue(document, timeRange, u"start"_s, start);
        }
        if (!end.isEmpty()) {
            setAttributeValue(document, timeRange, u"end"_s, end);
        }
    }
}

// RFC 4791, 9.7: a calendar-query for one component type inside VCALENDAR,
// optionally limited to a time range (9.9).
QDomDocument buildListDocument(const XMLQueryBuilder &builder, const QString &component)
{
    // Both bounds are read as strings in the form the server expects and pass through unchanged.
    // Empty ones lead appendComponentFilter() to list the whole collection.
    const QString start = builder.parameter(u"start"_s).toString();
    const QString end = builder.parameter(u"end"_s).toString();

    QDomDocument document;
    // The order matters below: the calendar-query element wants prop before filter.
    QDomElement query = appendRootNS(document, CalDavNs::uri, CalDavNs::calendarQuery);
    const QDomElement prop = appendElementNS(document, query, DavNs::uri, DavNs::prop);
    // A listing asks for etags and types but not for calendar-data, which keeps it small. The
    // contents can follow through multigetQueryBuilder() for the items whose etag differs.
    appendElementNS(document, prop, DavNs::uri, DavNs::getetag);
    appendElementNS(document, prop, DavNs::uri, DavNs::resourcetype);
    const QDomElement filter = appendElementNS(document, query, CalDavNs::uri, CalDavNs::filter);
    // The component filter has to sit inside one for VCALENDAR, since VCALENDAR is the outermost
    // object of every iCalendar item.
    QDomElement calendarFilter = appendElementNS(document, filter, CalDavNs::uri, CalDavNs::compFilter);
    setAttributeValue(document, calendarFilter, u"name"_s, u"VCALENDAR"_s);
    appendComponentFilter(document, calendarFilter, component, start, end);
    return document;
}

} // namespace

bool CaldavProtocol::supportsPrincipalDiscovery() const
{
    return true;
}

// The list builders produce calendar-query bodies, which are sent with REPORT and mean nothing to
// a PROPFIND, so this has to stay true as long as they do.
bool CaldavProtocol::useReport() const
{
    return true;
}

// Goes together with multigetQueryBuilder(), which builds the request this promises.
bool CaldavProtocol::useMultiget() const
{
    return true;
}

// The local name and the namespace from principalHomeSetNS() form one property name,
// C:calendar-home-set. Change them together.
QString CaldavProtocol::principalHomeSet() const
{
    return CalDavNs::calendarHomeSet;
}

QString CaldavProtocol::principalHomeSetNS() const
{
    return CalDavNs::uri;
}

BuilderPtr CaldavProtocol::collectionQueryBuilder() const
{
    return std::make_shared<CaldavCollectionQueryBuilder>();
}

bool CaldavProtocol::isCollection(const QDomElement &prop) const
{
    // RFC 4791, 4.2: a calendar collection's resourcetype holds CalDAV calendar.
    return hasDescendantNS(prop, CalDavNs::uri, CalDavNs::calendar);
}

// The same rule as the QDomElement overload, for the other element type. Keep both in step, or one
// response would be judged differently depending on how it was parsed.
bool CaldavProtocol::isCollection(const DavXmlElement &prop) const
{
    return prop.hasDescendant(CalDavNs::uri, CalDavNs::calendar);
}

// One query per component type. Sibling component filters must all match, and an item holds one
// type of component besides time zones (RFC 4791, 4.1), so a single query naming all three would
// find nothing.
QList<BuilderPtr> CaldavProtocol::itemListQueryBuilders() const
{
    return { std::make_shared<CaldavListEventQueryBuilder>(), std::make_shared<CaldavListTodoQueryBuilder>(),
        std::make_shared<CaldavListJournalQueryBuilder>() };
}

static DavCollection::ContentTypes componentType(const QString &compName)
{
    // Lower-casing first makes "VEVENT" and "vevent" equal; the literals compared below must
    // therefore stay in lower case.
    const QString name = compName.toLower();
    if (name == "vevent"_L1) {
        return DavCollection::Events;
    }
    if (name == "vtodo"_L1) {
        return DavCollection::Todos;
    }
    if (name == "vfreebusy"_L1) {
        return DavCollection::FreeBusy;
    }
    if (name == "vjournal"_L1) {
        return DavCollection::Journal;
    }
    if (name == "vcalendar"_L1) {
        return DavCollection::Calendar;
    }
    // An unknown name, such as "VTIMEZONE", gives no flag, so it adds nothing when the callers
    // combine the results.
    return {};
}

// Without a component set the server accepts any calendar component.
static constexpr DavCollection::ContentTypes anyComponent = DavCollection::Events | DavCollection::Todos
    | DavCollection::FreeBusy | DavCollection::Journal | DavCollection::Calendar;

DavCollection::ContentTypes CaldavProtocol::readContentTypes(const QDomElement &propstat) const
{
    // RFC 4791, 5.2.3
    const QDomElement prop = firstChildNS(propstat, DavNs::uri, DavNs::prop);
    // Counts on a null parent giving a null child: a missing prop, a missing set and a set without
    // any comp all end up as the null comp tested below.
    const QDomElement set = firstChildNS(prop, CalDavNs::uri, CalDavNs::supportedCalendarComponentSet);
    QDomElement comp = firstChildNS(set, CalDavNs::uri, CalDavNs::comp);
    if (comp.isNull()) {
        return anyComponent;
    }
    DavCollection::ContentTypes types;
    for (; !comp.isNull(); comp = nextSiblingNS(comp, CalDavNs::uri, CalDavNs::comp)) {
        types |= componentType(comp.attribute(u"name"_s));
    }
    return types;
}

DavCollection::ContentTypes CaldavProtocol::readContentTypes(const DavXmlElement &propstat) const
{
    // Mirrors the QDomElement overload step by step, including anyComponent for a missing or empty
    // set; a change to one belongs in the other.
    const DavXmlElement set = propstat.firstChildElement(DavNs::uri, DavNs::prop)
                                  .firstChildElement(CalDavNs::uri, CalDavNs::supportedCalendarComponentSet);
    DavXmlElement comp = set.firstChildElement(CalDavNs::uri, CalDavNs::comp);
    if (comp.isNull()) {
        return anyComponent;
    }
    DavCollection::ContentTypes types;
    for (; !comp.isNull(); comp = comp.nextSiblingElement(CalDavNs::uri, CalDavNs::comp)) {
        types |= componentType(comp.attribute(u"name"_s));
    }
    return types;
}

BuilderPtr CaldavProtocol::multigetQueryBuilder(const QStringList &urls) const
{
    auto builder = std::make_shared<CaldavMultigetQueryBuilder>();
    // The builder reads this list when its document is built. An empty list yields a null document
    // there, so callers should have at least one URL.
    builder->setParameter(u"urls"_s, urls);
    return builder;
}

// With dataElementName() this names C:calendar-data, the element that carries an item's content in
// a response and the one the multiget and items queries ask for.
QString CaldavProtocol::dataNamespace() const
{
    return CalDavNs::uri;
}

QString CaldavProtocol::dataElementName() const
{
    return CalDavNs::calendarData;
}

QList<BuilderPtr> CaldavProtocol::itemsQueryBuilders(
    const QString &start, const QString &end, bool withData) const
{
    QStringList components;
    // Without bounds a single query with an empty component covers every type, as its filter stops
    // at VCALENDAR. A time range applies to a component inside VCALENDAR, so one bound is enough
    // to need three queries: start "20270101T000000Z" with an empty end gives builders for VEVENT,
    // VTODO and VJOURNAL, and their results have to be merged.
    if (start.isEmpty() && end.isEmpty()) {
        components << QString();
    } else {
        components << u"VEVENT"_s << u"VTODO"_s << u"VJOURNAL"_s;
    }
    QList<BuilderPtr> builders;
    for (const QString &component : std::as_const(components)) {
        auto builder = std::make_shared<CaldavItemsQueryBuilder>();
        builder->setParameter(u"component"_s, component);
        builder->setParameter(u"start"_s, start);
        builder->setParameter(u"end"_s, end);
        // False leaves calendar-data out, so the answer carries etags without contents.
        builder->setParameter(u"withData"_s, withData);
        builders.append(builder);
    }
    return builders;
}

BuilderPtr CaldavProtocol::collectionCreateBuilder() const
{
    // The builder comes back without parameters; "description" and "components" are read from it
    // when the body is written, so they must be set before that.
    return std::make_shared<CaldavCollectionCreateQueryBuilder>();
}

// Must agree with createRoot() of the create builder, whose root element belongs to the MKCALENDAR
// method.
bool CaldavProtocol::createsWithMkcalendar() const
{
    return true;
}

BuilderPtr CaldavProtocol::freeBusyQueryBuilder(const QString &start, const QString &end) const
{
    // This is the XML report run on a calendar; freeBusyRequest() instead writes an iCalendar
    // request that asks about an attendee.
    auto builder = std::make_shared<CaldavFreeBusyQueryBuilder>();
    builder->setParameter(u"start"_s, start);
    builder->setParameter(u"end"_s, end);
    return builder;
}

QByteArray CaldavProtocol::freeBusyRequest(const QString &start, const QString &end, const QString &organizer,
    const QString &attendee, const QString &uid, const QString &stamp) const
{
    // Addresses come from the caller and the server: no line break may
    // start a property of its own.
    const auto value = [](QString text) {
        // Works on a copy, so the arguments stay as they are. A value "a\r\nSUMMARY:b" becomes
        // "aSUMMARY:b" and remains part of its own line. Nothing else is escaped or converted:
        // times and addresses must already be in iCalendar form.
        text.remove(u'\r');
        text.remove(u'\n');
        return text;
    };
    // iCalendar lines end in CRLF. Each literal closes the line of the value before it and opens
    // the next property, so a property added in between has to keep that pattern. UID and DTSTAMP
    // come from the caller, which makes the result depend on the arguments alone.
    const QString text
        = u"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quenor//Quenor//EN\r\nMETHOD:REQUEST\r\n"
          u"BEGIN:VFREEBUSY\r\nUID:"_s
        + value(uid) + u"\r\nDTSTAMP:"_s + value(stamp) + u"\r\nDTSTART:"_s + value(start) + u"\r\nDTEND:"_s
        + value(end) + u"\r\nORGANIZER:"_s + value(organizer) + u"\r\nATTENDEE:"_s + value(attendee)
        + u"\r\nEND:VFREEBUSY\r\nEND:VCALENDAR\r\n"_s;
    return text.toUtf8();
}

// <!ELEMENT propfind (prop)>  <!ELEMENT prop (displayname, resourcetype, I:calendar-color,
//   C:supported-calendar-component-set, current-user-privilege-set, CS:getctag, sync-token)>
//                                                               RFC 4918, 14.20; RFC 6578, 4
QDomDocument CaldavCollectionQueryBuilder::buildDocument() const
{
    // Other methods depend on this list: isCollection() looks for the calendar type in
    // resourcetype, and readContentTypes() reads the component set. Dropping the latter would make
    // every calendar appear to accept any component.
    QList<PropertyName> properties { { DavNs::uri, DavNs::displayname }, { DavNs::uri, DavNs::resourcetype },
        { ICalNs::uri, ICalNs::calendarColor }, { CalDavNs::uri, CalDavNs::supportedCalendarComponentSet },
        { DavNs::uri, DavNs::currentUserPrivilegeSet } };
    // The change markers have to join the list before propfindDocument() turns it into the
    // request.
    appendChangeMarkers(*this, properties);
    return propfindDocument(properties);
}

// Null because this query finds collections, not items of one type.
QString CaldavCollectionQueryBuilder::itemMimeType() const
{
    return QString();
}

// <!ELEMENT calendar-query (DAV:prop, filter)>  <!ELEMENT filter (comp-filter name="VCALENDAR"
//   (comp-filter name="VEVENT" (time-range start? end?)?))>  RFC 4791, 9.5 and 9.7
QDomDocument CaldavListEventQueryBuilder::buildDocument() const
{
    return buildListDocument(*this, u"VEVENT"_s);
}

// The query filters on one component, so the type of what it finds is known without reading any
// content. Keep it matched to the component named in buildDocument().
QString CaldavListEventQueryBuilder::itemMimeType() const
{
    return u"application/x-vnd.stelvo.calendar.event"_s;
}

// <!ELEMENT calendar-query (DAV:prop, filter)>  <!ELEMENT filter (comp-filter name="VCALENDAR"
//   (comp-filter name="VTODO" (time-range start? end?)?))>  RFC 4791, 9.5 and 9.7
QDomDocument CaldavListTodoQueryBuilder::buildDocument() const
{
    return buildListDocument(*this, u"VTODO"_s);
}

QString CaldavListTodoQueryBuilder::itemMimeType() const
{
    return u"application/x-vnd.stelvo.calendar.todo"_s;
}

// <!ELEMENT calendar-query (DAV:prop, filter)>  <!ELEMENT filter (comp-filter name="VCALENDAR"
//   (comp-filter name="VJOURNAL" (time-range start? end?)?))>  RFC 4791, 9.5 and 9.7
QDomDocument CaldavListJournalQueryBuilder::buildDocument() const
{
    return buildListDocument(*this, u"VJOURNAL"_s);
}

QString CaldavListJournalQueryBuilder::itemMimeType() const
{
    return u"application/x-vnd.stelvo.calendar.journal"_s;
}

// <!ELEMENT calendar-multiget (DAV:prop (DAV:getetag, calendar-data), DAV:href+)>
//   each href is the item's path only                                   RFC 4791, 9.10
QDomDocument CaldavMultigetQueryBuilder::buildDocument() const
{
    const QStringList urls = parameter(u"urls"_s).toStringList();
    QDomDocument document;
    // calendar-multiget requires at least one href, so an empty list gives a null document instead
    // of an invalid request.
    if (urls.isEmpty()) {
        return document;
    }
    const QDomElement multiget = appendRootNS(document, CalDavNs::uri, CalDavNs::calendarMultiget);
    const QDomElement prop = appendElementNS(document, multiget, DavNs::uri, DavNs::prop);
    appendElementNS(document, prop, DavNs::uri, DavNs::getetag);
    appendElementNS(document, prop, CalDavNs::uri, CalDavNs::calendarData);
    for (const QString &entry : urls) {
        // Only the path: scheme, host and user information stay out of the body. Percent-encoded
        // as the server wrote it: some servers compare hrefs byte for byte (RFC 4918, 8.3).
        QDomElement href = appendElementNS(document, multiget, DavNs::uri, DavNs::href);
        // The encoded form keeps "/cal/a%20b.ics" as it is, where a decoded one would send "/cal/a
        // b.ics". A text node is used so that an "&" in the path is escaped when the document is
        // serialised.
        href.appendChild(document.createTextNode(QUrl::fromUserInput(entry).path(QUrl::FullyEncoded)));
    }
    return document;
}

QString CaldavMultigetQueryBuilder::itemMimeType() const
{
    return QString();
}

// <!ELEMENT calendar-query (DAV:prop (DAV:getetag, calendar-data?), filter)>
//   <!ELEMENT filter (comp-filter name="VCALENDAR" (comp-filter (time-range)?)?)>  RFC 4791, 9.5
QDomDocument CaldavItemsQueryBuilder::buildDocument() const
{
    // These parameters are the ones CaldavProtocol::itemsQueryBuilders() sets.
    const QString component = parameter(u"component"_s).toString();
    const QString start = parameter(u"start"_s).toString();
    const QString end = parameter(u"end"_s).toString();

    QDomDocument document;
    QDomElement query = appendRootNS(document, CalDavNs::uri, CalDavNs::calendarQuery);
    const QDomElement prop = appendElementNS(document, query, DavNs::uri, DavNs::prop);
    appendElementNS(document, prop, DavNs::uri, DavNs::getetag);
    if (parameter(u"withData"_s).toBool()) {
        appendElementNS(document, prop, CalDavNs::uri, CalDavNs::calendarData);
    }
    const QDomElement filter = appendElementNS(document, query, CalDavNs::uri, CalDavNs::filter);
    QDomElement calendarFilter = appendElementNS(document, filter, CalDavNs::uri, CalDavNs::compFilter);
    setAttributeValue(document, calendarFilter, u"name"_s, u"VCALENDAR"_s);
    // Ending at the VCALENDAR filter matches items of every type. The bounds are ignored on this
    // path, which fits itemsQueryBuilders(): it passes an empty component when both bounds are
    // empty.
    if (component.isEmpty()) {
        return document;
    }
    appendComponentFilter(document, calendarFilter, component, start, end);
    return document;
}

// Null since an empty component lets the query return items of mixed types.
QString CaldavItemsQueryBuilder::itemMimeType() const
{
    return QString();
}

PropertyName CaldavCollectionCreateQueryBuilder::createRoot() const
{
    return { CalDavNs::uri, CalDavNs::mkcalendar };
}

// MKCALENDAR makes a calendar by itself; a plain collection needs
// <resourcetype><collection/><C:calendar/></resourcetype> (RFC 4791, 4.2).
void CaldavCollectionCreateQueryBuilder::appendResourceType(
    QDomDocument &document, QDomElement &prop, bool forPatch) const
{
    if (!forPatch) {
        return;
    }
    // Setting a property replaces its whole value, so DAV:collection has to be named again beside
    // calendar.
    const QDomElement type = appendElementNS(document, prop, DavNs::uri, DavNs::resourcetype);
    appendElementNS(document, type, DavNs::uri, DavNs::collection);
    appendElementNS(document, type, CalDavNs::uri, CalDavNs::calendar);
}

// <!ELEMENT calendar-description (#PCDATA)>  <!ELEMENT supported-calendar-component-set (comp+)>
//   <comp name="VEVENT"/>                                          RFC 4791, 5.2.1 and 5.2.3
void CaldavCollectionCreateQueryBuilder::appendDialectProperties(
    QDomDocument &document, QDomElement &prop) const
{
    appendTextPropertyNS(
        document, prop, CalDavNs::uri, CalDavNs::calendarDescription, parameter(u"description"_s).toString());
    const QStringList components = parameter(u"components"_s).toStringList();
    // The set needs at least one comp, so without components the property is left out.
    // readContentTypes() treats a missing set in the same spirit, as any component.
    if (components.isEmpty()) {
        return;
    }
    const QDomElement set
        = appendElementNS(document, prop, CalDavNs::uri, CalDavNs::supportedCalendarComponentSet);
    for (const QString &component : components) {
        QDomElement comp = appendElementNS(document, set, CalDavNs::uri, CalDavNs::comp);
        setAttributeValue(document, comp, u"name"_s, component);
    }
}

// <!ELEMENT free-busy-query (time-range)>  <time-range start="..." end="..."/>  RFC 4791, 9.11
QDomDocument CaldavFreeBusyQueryBuilder::buildDocument() const
{
    QDomDocument document;
    // This report takes neither prop nor filter: its answer is a single iCalendar free-busy
    // object, not a list of items with properties.
    const QDomElement query = appendRootNS(document, CalDavNs::uri, CalDavNs::freeBusyQuery);
    QDomElement range = appendElementNS(document, query, CalDavNs::uri, CalDavNs::timeRange);
    // Unlike in appendComponentFilter(), both bounds are written without a check for empty ones,
    // so the caller has to supply both.
    setAttributeValue(document, range, u"start"_s, parameter(u"start"_s).toString());
    setAttributeValue(document, range, u"end"_s, parameter(u"end"_s).toString());
    return document;
}

// Null because the report returns busy times rather than stored items.
QString CaldavFreeBusyQueryBuilder::itemMimeType() const
{
    return QString();
}
