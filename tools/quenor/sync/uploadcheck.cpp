/*
 * Decides from a collection what kind of body its items have, and from a body whether it may be
 * sent there and whether it equals another. kindOf() gives the kind that problem() then takes
 * together with the collection's content types. Both problem() and sameContent() work on unfolded
 * lines, so where a sender chose to fold a line makes no difference. Nothing here keeps state
 * between calls.
 */
#include "uploadcheck.h"

#include <QByteArrayList>
#include <QList>

#include <algorithm>

using namespace Qt::StringLiterals;
using Types = Quenor::DavCollection::ContentTypes;
using Quenor::DavCollection;

namespace UploadCheck {

namespace {

// Unfolded content lines (RFC 5545, 3.1), without their line ends.
QByteArrayList contentLines(const QByteArray &data)
{
    QByteArrayList lines;
    for (QByteArray line : data.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        // Only the one folding character goes: "SUMMARY:Lu" followed by "  nch" gives "SUMMARY:Lu
        // nch", the second space being content.
        if (!lines.isEmpty() && (line.startsWith(' ') || line.startsWith('\t')))
            lines.last() += line.mid(1);
        else if (!line.isEmpty())
            lines.append(line);
    }
    return lines;
}

// The components directly inside the VCALENDAR, by the flag the
// collection's component set uses for them.
Types componentsOf(const QByteArray &data, QByteArray *unknown)
{
    Types found;
    int depth = 0;
    for (const QByteArray &line : contentLines(data)) {
        const QByteArray upper = line.toUpper();
        if (upper.startsWith("BEGIN:")) {
            ++depth;
            // Depth 1 is the VCALENDAR and 2 its direct children; a VALARM inside a VEVENT opens
            // at 3 and must not count as a component of its own.
            if (depth != 2)
                continue;
            const QByteArray name = upper.mid(6).trimmed();
            if (name == "VEVENT")
                found |= DavCollection::Events;
            else if (name == "VTODO")
                found |= DavCollection::Todos;
            else if (name == "VJOURNAL")
                found |= DavCollection::Journal;
            else if (name == "VFREEBUSY")
                found |= DavCollection::FreeBusy;
            else if (name != "VTIMEZONE" && unknown->isEmpty())
                *unknown = name;
        } else if (upper.startsWith("END:")) {
            --depth;
        }
    }
    return found;
}

// Names one component even when several flags are set, the first in the order tested here. Callers
// pass at least one flag, so what is left at the end is free/busy.
QString componentName(Types type)
{
    if (type & DavCollection::Events)
        return u"VEVENT"_s;
    if (type & DavCollection::Todos)
        return u"VTODO"_s;
    if (type & DavCollection::Journal)
        return u"VJOURNAL"_s;
    return u"VFREEBUSY"_s;
}

} // namespace

ItemBody::Kind kindOf(const Quenor::DavCollection &collection)
{
    switch (collection.url().protocol()) {
    case Quenor::CalDav:
        return ItemBody::Kind::Calendar;
    case Quenor::CardDav:
        return ItemBody::Kind::Contact;
    default:
        break;
    }
    // With no protocol to decide it, the content types must point one way only; both groups or
    // neither give Either.
    const Types types = collection.contentTypes();
    const bool contacts = types.testFlag(DavCollection::Contacts);
    const bool calendar = types
        & (DavCollection::Events | DavCollection::Todos | DavCollection::Journal | DavCollection::Calendar
            | DavCollection::FreeBusy);
    if (contacts && !calendar)
        return ItemBody::Kind::Contact;
    if (calendar && !contacts)
        return ItemBody::Kind::Calendar;
    return ItemBody::Kind::Either;
}

QString problem(const QByteArray &data, ItemBody::Kind kind, Types types)
{
    if (!ItemBody::problem(data, kind).isEmpty()) {
        return kind == ItemBody::Kind::Contact ? u"it is not one complete vCard"_s
            : kind == ItemBody::Kind::Calendar ? u"it is not one complete iCalendar object"_s
                                               : u"it is neither one complete iCalendar object nor a vCard"_s;
    }
    if (kind == ItemBody::Kind::Contact || ItemBody::extension(data, kind) == u".vcf"_s)
        return QString();
    QByteArray unknown;
    const Types components = componentsOf(data, &unknown);
    // An object with nothing but a VTIMEZONE ends here, as time zones set no flag.
    if (!components)
        return u"it holds no event, task, journal entry or free/busy time"_s;
    constexpr Types calendarComponents
        = DavCollection::Events | DavCollection::Todos | DavCollection::Journal | DavCollection::FreeBusy;
    // A collection that named none takes any.
    const Types taken = types & calendarComponents;
    if (taken) {
        const Types refused = components & ~taken;
        if (refused)
            return u"the calendar takes no %1 components"_s.arg(componentName(refused));
    }
    return QString();
}

bool sameContent(const QByteArray &a, const QByteArray &b)
{
    if (a == b)
        return true;
    QByteArrayList left = contentLines(a);
    QByteArrayList right = contentLines(b);
    if (left.size() != right.size())
        return false;
    // Sorting makes the order irrelevant but keeps repeats: a line found twice on one side must be
    // there twice on the other.
    std::sort(left.begin(), left.end());
    std::sort(right.begin(), right.end());
    return left == right;
}

} // namespace UploadCheck
