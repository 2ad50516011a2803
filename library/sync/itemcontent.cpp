// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "itemcontent_p.h"

#include <Orvel/orveli18n.h>

#include <QByteArrayList>
#include <QByteArrayView>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace Quenor::ItemContent {

namespace {

using Types = DavCollection::ContentTypes;

// The first and the last non-empty line, without a byte-order mark.
void outerLines(QByteArrayView data, QByteArrayView *first, QByteArrayView *last)
{
    // trimmed() does not take these three bytes for white space, so a mark left in place would
    // keep the first line from ever matching "BEGIN:VCALENDAR" or "BEGIN:VCARD".
    if (data.startsWith("\xEF\xBB\xBF"))
        data = data.sliced(3);
    // Blank lines around the item go here, so that a trailing line end does not make the last line
    // an empty one. Data of a single line comes back as both first and last.
    data = data.trimmed();
    const qsizetype firstEnd = data.indexOf('\n');
    *first = (firstEnd < 0 ? data : data.first(firstEnd)).trimmed();
    // The views are trimmed once more because a CRLF body leaves a carriage return at the end of
    // its first line. Both point into the caller's data and hold only as long as it does.
    const qsizetype lastStart = data.lastIndexOf('\n');
    *last = (lastStart < 0 ? data : data.sliced(lastStart + 1)).trimmed();
}

// Component and property names are case-insensitive in both formats, so "begin:vcard" has to count
// as well. Only ASCII letters are folded.
bool sameText(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Unfolded content lines (RFC 5545, 3.1), without their line ends.
QByteArrayList contentLines(const QByteArray &data)
{
    // A line that starts with a space or tab continues the one before it, less that one character:
    // "SUMMARY:Lu" followed by " nch" gives "SUMMARY:Lunch". Blank lines are dropped, so neither
    // they nor the kind of line end show in a comparison.
    QByteArrayList lines;
    for (QByteArray line : data.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!lines.isEmpty() && (line.startsWith(' ') || line.startsWith('\t')))
            lines.last() += line.mid(1);
        else if (!line.isEmpty())
            lines.append(line);
    }
    return lines;
}

// The components directly inside the VCALENDAR.
Types componentsOf(const QByteArray &data)
{
    // Depth counts the open BEGIN lines: VCALENDAR is 1, a VEVENT in it 2, a VALARM inside that 3.
    // Only depth 2 is looked at, so nested parts add nothing. A VTIMEZONE at depth 2 matches no
    // name and leaves the flags as they are.
    Types found;
    int depth = 0;
    for (const QByteArray &line : contentLines(data)) {
        const QByteArray upper = line.toUpper();
        if (upper.startsWith("BEGIN:")) {
            if (++depth != 2)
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
        } else if (upper.startsWith("END:")) {
            --depth;
        }
    }
    return found;
}

// Names one component even if several flags are set, the first in the order tested here. The last
// return stands for free/busy, so the caller must pass at least one of the four flags.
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

// Compares the outer lines only. `started` is set whether or not the end matches, which lets
// downloadProblem() tell a body that was cut off from one of another sort. With Either, the two
// ends must still belong to the same format.
bool isWhole(const QByteArray &data, Kind kind, bool *started)
{
    QByteArrayView first;
    QByteArrayView last;
    outerLines(data, &first, &last);
    const bool startsCalendar = sameText(first, "BEGIN:VCALENDAR");
    const bool startsContact = sameText(first, "BEGIN:VCARD");
    *started = (kind != Kind::Contact && startsCalendar) || (kind != Kind::Calendar && startsContact);
    return (kind != Kind::Contact && startsCalendar && sameText(last, "END:VCALENDAR"))
        || (kind != Kind::Calendar && startsContact && sameText(last, "END:VCARD"));
}

} // namespace

Kind kindOf(const DavCollection &collection)
{
    // CalDAV and CardDAV settle the kind by themselves; for other protocols the content types
    // decide.
    switch (collection.url().protocol()) {
    case CalDav:
        return Kind::Calendar;
    case CardDav:
        return Kind::Contact;
    default:
        break;
    }
    const Types types = collection.contentTypes();
    const bool contacts = types.testFlag(DavCollection::Contacts);
    const bool calendar = types
        & (DavCollection::Events | DavCollection::Todos | DavCollection::Journal | DavCollection::Calendar
            | DavCollection::FreeBusy);
    if (contacts && !calendar)
        return Kind::Contact;
    if (calendar && !contacts)
        return Kind::Calendar;
    // Reached with both sorts of content or with none named; the body itself then has to tell, as
    // extension() does.
    return Kind::Either;
}

QString downloadProblem(const QByteArray &data, Kind kind)
{
    bool started = false;
    if (isWhole(data, kind, &started))
        return QString();
    // The checks run from the most telling cause to the least: an empty body would otherwise be
    // reported as not being iCalendar data.
    if (data.trimmed().isEmpty())
        return orvelI18nd("libquenor6", "the server sent an empty body").toString();
    if (data.trimmed().startsWith('<'))
        return orvelI18nd("libquenor6", "the server sent an HTML or XML page instead of the item").toString();
    // The right first line without its matching last one: "BEGIN:VCALENDAR" followed by
    // "BEGIN:VEVENT" and nothing more ends up here.
    if (started)
        return orvelI18nd("libquenor6", "the item's data is cut off").toString();
    return kind == Kind::Contact
        ? orvelI18nd("libquenor6", "the server sent something that is not vCard data").toString()
        : orvelI18nd("libquenor6", "the server sent something that is not iCalendar data").toString();
}

QString uploadProblem(const QByteArray &data, Kind kind, DavCollection::ContentTypes types)
{
    bool started = false;
    if (!isWhole(data, kind, &started)) {
        return kind == Kind::Contact ? orvelI18nd("libquenor6", "it is not one complete vCard").toString()
            : kind == Kind::Calendar
            ? orvelI18nd("libquenor6", "it is not one complete iCalendar object").toString()
            : orvelI18nd("libquenor6", "it is neither one complete iCalendar object nor a vCard").toString();
    }
    // Contacts have no components to compare. For Either, extension() reads the first line to find
    // out that the body is a vCard.
    if (kind == Kind::Contact || extension(data, kind) == u".vcf"_s)
        return QString();
    // A calendar with nothing but a VTIMEZONE gives no flags and is refused here.
    const Types components = componentsOf(data);
    if (!components)
        return orvelI18nd("libquenor6", "it holds no event, task, journal entry or free/busy time")
            .toString();
    // Masks out Contacts and Calendar, which name no component and must not make the list of
    // accepted ones look non-empty.
    constexpr Types calendarComponents
        = DavCollection::Events | DavCollection::Todos | DavCollection::Journal | DavCollection::FreeBusy;
    // A collection that named none takes any.
    const Types taken = types & calendarComponents;
    const Types refused = taken ? components & ~taken : Types();
    if (refused)
        return orvelI18nd("libquenor6", "the calendar takes no %1 components")
            .subs(componentName(refused))
            .toString();
    return QString();
}

QString extension(const QByteArray &data, Kind kind)
{
    if (kind == Kind::Contact)
        return u".vcf"_s;
    if (kind == Kind::Calendar)
        return u".ics"_s;
    // Only Either looks at the data. Whatever does not begin as a vCard is named .ics, so the
    // result is never empty.
    QByteArrayView first;
    QByteArrayView last;
    outerLines(data, &first, &last);
    return sameText(first, "BEGIN:VCARD") ? u".vcf"_s : u".ics"_s;
}

QString contentType(const QByteArray &data, Kind kind)
{
    // Derived from extension() so that an item's name and its MIME type cannot disagree.
    return extension(data, kind) == u".vcf"_s ? u"text/vcard; charset=utf-8"_s
                                              : u"text/calendar; charset=utf-8"_s;
}

QString uidOf(const QByteArray &data)
{
    // Looked for without splitting the whole item into lines: this runs once
    // per item of every download.
    const QByteArrayView view(data);
    // Each round takes one physical line. The end of the data stands in for a missing last line
    // end, and start then moves past it, which ends the loop.
    qsizetype start = 0;
    while (start < view.size()) {
        qsizetype end = view.indexOf('\n', start);
        if (end < 0)
            end = view.size();
        const QByteArrayView line = view.sliced(start, end - start);
        // "UID:" or "UID;params:" (RFC 5545, 3.8.4.7; RFC 6350, 6.7.6).
        if (line.size() > 3 && sameText(line.first(3), "UID") && (line[3] == ':' || line[3] == ';')) {
            // A copy, since unfolding changes it. For "UID:ab", CRLF, " cd" the carriage return is
            // chopped, the leading space skipped and "cd" appended, giving "UID:abcd" and the
            // result "abcd".
            QByteArray value = line.toByteArray();
            // Folded continuation lines (RFC 5545, 3.1).
            qsizetype next = end + 1;
            while (next < view.size() && (view[next] == ' ' || view[next] == '\t')) {
                qsizetype nextEnd = view.indexOf('\n', next);
                if (nextEnd < 0)
                    nextEnd = view.size();
                if (value.endsWith('\r'))
                    value.chop(1);
                value += view.sliced(next + 1, nextEnd - next - 1);
                next = nextEnd + 1;
            }
            // Searched for after unfolding, because long parameters can push the colon onto a
            // continuation line. Without any colon the search goes on with the next line.
            const qsizetype colon = value.indexOf(':');
            if (colon > 0)
                return QString::fromUtf8(value.mid(colon + 1).trimmed());
        }
        start = end + 1;
    }
    return QString();
}

bool sameContent(const QByteArray &a, const QByteArray &b)
{
    // Spares identical bodies the splitting and sorting below.
    if (a == b)
        return true;
    QByteArrayList left = contentLines(a);
    QByteArrayList right = contentLines(b);
    if (left.size() != right.size())
        return false;
    // Sorting makes the order irrelevant but keeps repeats: a line present twice on one side and
    // once on the other still makes the bodies differ.
    std::sort(left.begin(), left.end());
    std::sort(right.begin(), right.end());
    return left == right;
}

} // namespace Quenor::ItemContent
