// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "itemcontent_p.h"

#include <Orvel/orveli18n.h>

#include <QByteArrayList>
#include <QByteArrayView>
#include <QList>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace Quenor::ItemContent {

namespace {

using Types = DavCollection::ContentTypes;

// The first and the last non-empty line, without a byte-order mark.
void outerLines(QByteArrayView data, QByteArrayView *first, QByteArrayView *last)
{
    if (data.startsWith("\xEF\xBB\xBF"))
        data = data.sliced(3);
    data = data.trimmed();
    const qsizetype firstEnd = data.indexOf('\n');
    *first = (firstEnd < 0 ? data : data.first(firstEnd)).trimmed();
    const qsizetype lastStart = data.lastIndexOf('\n');
    *last = (lastStart < 0 ? data : data.sliced(lastStart + 1)).trimmed();
}

bool sameText(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A content line after unfolding, with the number of the line it starts on
// in the file (from 1).
struct ContentLine
{
    QByteArray text;
    int number = 0;
};

// Unfolded content lines (RFC 5545, 3.1), without their line ends.
QList<ContentLine> numberedLines(const QByteArray &data)
{
    QList<ContentLine> lines;
    int number = 0;
    for (QByteArray line : data.split('\n')) {
        ++number;
        if (line.endsWith('\r'))
            line.chop(1);
        if (!lines.isEmpty() && (line.startsWith(' ') || line.startsWith('\t')))
            lines.last().text += line.mid(1);
        else if (!line.isEmpty())
            lines.append({ line, number });
    }
    return lines;
}

QByteArrayList contentLines(const QByteArray &data)
{
    QByteArrayList lines;
    for (ContentLine &line : numberedLines(data))
        lines.append(std::move(line.text));
    return lines;
}

// The components directly inside the VCALENDAR.
Types componentsOf(const QByteArray &data)
{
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

constexpr QByteArrayView byteOrderMark = "\xEF\xBB\xBF";

// The number of the line (from 1) that holds the byte at `offset`.
int lineAt(QByteArrayView data, qsizetype offset)
{
    return int(data.first(offset).count('\n')) + 1;
}

// The first line that is not well-formed UTF-8, or 0.
int firstNonUtf8Line(QByteArrayView data)
{
    if (data.isValidUtf8())
        return 0;
    int number = 0;
    for (qsizetype from = 0; from <= data.size();) {
        ++number;
        qsizetype end = data.indexOf('\n', from);
        if (end < 0)
            end = data.size();
        if (!data.sliced(from, end - from).isValidUtf8())
            return number;
        from = end + 1;
    }
    return number;
}

// The first line that ends in a carriage return without a line feed, or 0.
int firstBareCrLine(QByteArrayView data)
{
    for (qsizetype at = data.indexOf('\r'); at >= 0; at = data.indexOf('\r', at + 1)) {
        if (at + 1 == data.size() || data[at + 1] != '\n')
            return lineAt(data, at);
    }
    return 0;
}

// File data as a message may show it: no control characters, not too long.
QString shown(QByteArrayView value)
{
    QString text = QString::fromUtf8(value).trimmed();
    text.removeIf([](QChar c) {
        return c.category() == QChar::Other_Control;
    });
    constexpr qsizetype longest = 60;
    if (text.size() > longest)
        text = text.first(longest - 1) + u'\u2026';
    return text;
}

// The property name of a content line ("DTSTART" of
// "DTSTART;TZID=X:..."), upper case.
QByteArray propertyName(QByteArrayView line)
{
    qsizetype end = 0;
    while (end < line.size() && line[end] != ';' && line[end] != ':')
        ++end;
    return line.first(end).trimmed().toByteArray().toUpper();
}

// The value of a content line: what follows the first colon outside a
// quoted parameter value.
QByteArrayView propertyValue(QByteArrayView line)
{
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line[i] == '"')
            quoted = !quoted;
        else if (line[i] == ':' && !quoted)
            return line.sliced(i + 1);
    }
    return QByteArrayView();
}

// The CHARSET parameter of a content line (vCard 2.1 and vCalendar 1.0
// carry one), without quotes; empty without one.
QByteArray charsetOf(QByteArrayView line)
{
    const qsizetype valueLength = propertyValue(line).size();
    const QByteArrayView head = line.first(line.size() - valueLength);
    for (QByteArrayView parameter : head.toByteArray().split(';')) {
        const qsizetype equals = parameter.indexOf('=');
        if (equals < 0 || !sameText(parameter.first(equals).trimmed(), "CHARSET"))
            continue;
        QByteArrayView value = parameter.sliced(equals + 1).trimmed();
        if (value.endsWith(':'))
            value.chop(1);
        if (value.startsWith('"'))
            value = value.sliced(1);
        if (value.endsWith('"'))
            value.chop(1);
        return value.trimmed().toByteArray();
    }
    return QByteArray();
}

// What one file holds, by its BEGIN and END lines.
struct Shape
{
    bool nested = true; // every BEGIN has its END, nothing lies outside
    int objects = 0; // outermost BEGIN lines
    bool mixed = false; // outermost objects of more than one name
    QByteArray objectName; // of the first outermost object, upper case
    // The components that may need a UID: those directly inside a
    // VCALENDAR, or the VCARD itself.
    struct Component
    {
        QByteArray name;
        QByteArrayList uids;
    };
    QList<Component> components;
};

Shape shapeOf(const QByteArray &data)
{
    Shape shape;
    QByteArrayList open;
    // The depth of the component whose UIDs are being collected, or 0.
    qsizetype collecting = 0;
    for (const ContentLine &line : numberedLines(data)) {
        const QByteArray name = propertyName(line.text);
        const QByteArray value = propertyValue(line.text).trimmed().toByteArray().toUpper();
        if (name == "BEGIN") {
            if (open.isEmpty()) {
                if (++shape.objects == 1)
                    shape.objectName = value;
                else if (value != shape.objectName)
                    shape.mixed = true;
            }
            open.append(value);
            const bool card = open.size() == 1 && value == "VCARD";
            const bool component = open.size() == 2 && open.first() == "VCALENDAR";
            if (card || component) {
                shape.components.append({ value, {} });
                collecting = open.size();
            }
        } else if (name == "END") {
            if (open.isEmpty() || open.constLast() != value) {
                shape.nested = false;
                continue;
            }
            if (open.size() == collecting)
                collecting = 0;
            open.removeLast();
        } else if (open.isEmpty()) {
            shape.nested = false;
        } else if (name == "UID" && open.size() == collecting) {
            // Not the UID of an alarm inside an event (RFC 9074).
            shape.components.last().uids.append(propertyValue(line.text).trimmed().toByteArray());
        }
    }
    shape.nested = shape.nested && open.isEmpty();
    return shape;
}

// Why the component's UIDs do not make one item, or empty.
QString uidProblem(const Shape &shape)
{
    // Only the components that RFC 5545 and RFC 6352 (5.1) give a UID:
    // others (VAVAILABILITY, X- components) are left to the server.
    static const QByteArrayList needUid = { "VEVENT", "VTODO", "VJOURNAL", "VFREEBUSY", "VCARD" };
    QByteArray uid;
    for (const Shape::Component &component : shape.components) {
        if (!needUid.contains(component.name))
            continue;
        if (component.uids.isEmpty())
            return orvelI18nd("libquenor6", "its %1 has no UID")
                .subs(QString::fromUtf8(component.name))
                .toString();
        if (component.uids.size() > 1)
            return orvelI18nd("libquenor6", "its %1 has more than one UID")
                .subs(QString::fromUtf8(component.name))
                .toString();
        // Overrides of a recurring event (RECURRENCE-ID) share its UID
        // (RFC 4791, 4.1).
        if (uid.isNull())
            uid = component.uids.constFirst();
        else if (component.uids.constFirst() != uid)
            return orvelI18nd("libquenor6",
                "it holds more than one UID (%1 and %2): each event, task or journal entry needs a file of "
                "its own")
                .subs(shown(uid))
                .subs(shown(component.uids.constFirst()))
                .toString();
    }
    return QString();
}

// Why the bytes are no text an item may carry, or empty: calendar and
// contact servers take UTF-8 only, and store other bytes as they come (and
// then send listings that are not well-formed XML) or change them.
QString textProblem(const QByteArray &data)
{
    if (data.startsWith(byteOrderMark))
        return orvelI18nd("libquenor6",
            "it starts with a byte order mark (BOM), which servers refuse: save it as UTF-8 without one")
            .toString();
    if (const int line = firstNonUtf8Line(data))
        return orvelI18nd("libquenor6",
            "line %1 is not valid UTF-8 (perhaps Latin-1 or another character set): save it as UTF-8")
            .subs(line)
            .toString();
    if (const int line = firstBareCrLine(data))
        return orvelI18nd(
            "libquenor6", "line %1 ends in a carriage return alone: save it with CRLF or LF line ends")
            .subs(line)
            .toString();
    for (const ContentLine &line : numberedLines(data)) {
        const QByteArray charset = charsetOf(line.text);
        if (!charset.isEmpty() && !sameText(charset, "UTF-8") && !sameText(charset, "UTF8"))
            return orvelI18nd(
                "libquenor6", "line %1 declares the character set %2, but only UTF-8 can be sent")
                .subs(line.number)
                .subs(shown(charset))
                .toString();
    }
    return QString();
}

} // namespace

Kind kindOf(const DavCollection &collection)
{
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
    return Kind::Either;
}

QString downloadProblem(const QByteArray &data, Kind kind)
{
    bool started = false;
    if (isWhole(data, kind, &started))
        return QString();
    if (data.trimmed().isEmpty())
        return orvelI18nd("libquenor6", "the server sent an empty body").toString();
    if (data.trimmed().startsWith('<'))
        return orvelI18nd("libquenor6", "the server sent an HTML or XML page instead of the item").toString();
    if (started)
        return orvelI18nd("libquenor6", "the item's data is cut off").toString();
    return kind == Kind::Contact
        ? orvelI18nd("libquenor6", "the server sent something that is not vCard data").toString()
        : orvelI18nd("libquenor6", "the server sent something that is not iCalendar data").toString();
}

QString uploadProblem(const QByteArray &data, Kind kind, DavCollection::ContentTypes types)
{
    if (QString why = textProblem(data); !why.isEmpty())
        return why;
    bool started = false;
    const Shape shape = shapeOf(data);
    if (!isWhole(data, kind, &started) || !shape.nested || shape.mixed) {
        return kind == Kind::Contact ? orvelI18nd("libquenor6", "it is not one complete vCard").toString()
            : kind == Kind::Calendar
            ? orvelI18nd("libquenor6", "it is not one complete iCalendar object").toString()
            : orvelI18nd("libquenor6", "it is neither one complete iCalendar object nor a vCard").toString();
    }
    const bool card = kind == Kind::Contact || extension(data, kind) == u".vcf"_s;
    if (shape.objects > 1) {
        // RFC 6352, 5.1: one vCard a resource; RFC 4791, 4.1: one
        // iCalendar object.
        return card ? orvelI18ndp("libquenor6", "it holds %1 vCard: each contact needs a file of its own",
                   "it holds %1 vCards: each contact needs a file of its own", shape.objects)
                          .toString()
                    : orvelI18ndp("libquenor6", "it holds %1 iCalendar object: each needs a file of its own",
                        "it holds %1 iCalendar objects: each needs a file of its own", shape.objects)
                          .toString();
    }
    if (card)
        return uidProblem(shape);
    const Types components = componentsOf(data);
    if (!components)
        return orvelI18nd("libquenor6", "it holds no event, task, journal entry or free/busy time")
            .toString();
    constexpr Types calendarComponents
        = DavCollection::Events | DavCollection::Todos | DavCollection::Journal | DavCollection::FreeBusy;
    // A collection that named none takes any.
    const Types taken = types & calendarComponents;
    const Types refused = taken ? components & ~taken : Types();
    if (refused)
        return orvelI18nd("libquenor6", "the calendar takes no %1 components")
            .subs(componentName(refused))
            .toString();
    return uidProblem(shape);
}

QString extension(const QByteArray &data, Kind kind)
{
    if (kind == Kind::Contact)
        return u".vcf"_s;
    if (kind == Kind::Calendar)
        return u".ics"_s;
    QByteArrayView first;
    QByteArrayView last;
    outerLines(data, &first, &last);
    return sameText(first, "BEGIN:VCARD") ? u".vcf"_s : u".ics"_s;
}

QString contentType(const QByteArray &data, Kind kind)
{
    return extension(data, kind) == u".vcf"_s ? u"text/vcard; charset=utf-8"_s
                                              : u"text/calendar; charset=utf-8"_s;
}

QString uidOf(const QByteArray &data)
{
    // Looked for without splitting the whole item into lines: this runs once
    // per item of every download.
    const QByteArrayView view(data);
    qsizetype start = 0;
    while (start < view.size()) {
        qsizetype end = view.indexOf('\n', start);
        if (end < 0)
            end = view.size();
        const QByteArrayView line = view.sliced(start, end - start);
        // "UID:" or "UID;params:" (RFC 5545, 3.8.4.7; RFC 6350, 6.7.6).
        if (line.size() > 3 && sameText(line.first(3), "UID") && (line[3] == ':' || line[3] == ';')) {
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
            if (value.contains(':'))
                return QString::fromUtf8(propertyValue(value).trimmed());
        }
        start = end + 1;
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
    std::sort(left.begin(), left.end());
    std::sort(right.begin(), right.end());
    return left == right;
}

} // namespace Quenor::ItemContent
