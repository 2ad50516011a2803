/*
 * Judges a body by its outermost lines alone, taken as views into the caller's data. The check
 * first looks for a match of BEGIN and END, and only when that fails works out which reason to
 * give.
 */
#include "itembody.h"

#include <QByteArrayView>

using namespace Qt::StringLiterals;

namespace ItemBody {

namespace {

// The first and the last non-empty line, without a byte-order mark.
void outerLines(QByteArrayView data, QByteArrayView *first, QByteArrayView *last)
{
    // The mark goes before trimming, which strips only ASCII whitespace; left in, it would keep
    // the BEGIN line from matching.
    if (data.startsWith("\xEF\xBB\xBF"))
        data = data.sliced(3);
    data = data.trimmed();
    const qsizetype firstEnd = data.indexOf('\n');
    *first = (firstEnd < 0 ? data : data.first(firstEnd)).trimmed();
    // A body of one line is both first and last; trimming also drops the \r of CRLF line ends.
    const qsizetype lastStart = data.lastIndexOf('\n');
    *last = (lastStart < 0 ? data : data.sliced(lastStart + 1)).trimmed();
}

bool sameText(QByteArrayView a, QByteArrayView b)
{
    return QByteArrayView(a).compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

QString problem(const QByteArray &data, Kind kind)
{
    QByteArrayView first;
    QByteArrayView last;
    outerLines(data, &first, &last);
    if (first.isEmpty())
        return u"the server sent an empty body"_s;
    const bool startsCalendar = sameText(first, "BEGIN:VCALENDAR");
    const bool startsContact = sameText(first, "BEGIN:VCARD");
    const bool calendar = startsCalendar && sameText(last, "END:VCALENDAR");
    const bool contact = startsContact && sameText(last, "END:VCARD");
    if ((kind != Kind::Contact && calendar) || (kind != Kind::Calendar && contact))
        return QString();
    if (first.startsWith('<'))
        return u"the server sent an HTML or XML page instead of the item"_s;
    // Only a type that `kind` admits counts as cut off: a vCard without its END line gets the last
    // message when a Calendar is wanted.
    if ((kind != Kind::Contact && startsCalendar && !calendar)
        || (kind != Kind::Calendar && startsContact && !contact))
        return u"the item's data is cut off"_s;
    return kind == Kind::Contact ? u"the server sent something that is not vCard data"_s
                                 : u"the server sent something that is not iCalendar data"_s;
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
    // Reached for Either alone; whatever does not open as a vCard becomes ".ics".
    return sameText(first, "BEGIN:VCARD") ? u".vcf"_s : u".ics"_s;
}

} // namespace ItemBody
