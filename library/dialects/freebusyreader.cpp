// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "dialects/freebusyreader_p.h"

#include <Orvel/orveli18n.h>

#include <QRegularExpression>
#include <QStringList>
#include <QTimeZone>

#include <algorithm>
#include <optional>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {

// RFC 5545, 3.1: a CRLF (or a bare LF, which servers send too) followed by
// one space or tab continues the line before.
QString unfolded(const QByteArray &data)
{
    QString text = QString::fromUtf8(data);
    if (text.startsWith(QChar(0xfeff))) {
        text.remove(0, 1); // a byte order mark
    }
    // CRLF has to go before the lone CR: otherwise each CRLF would become two line feeds, and
    // removing a fold would still leave one of them in the middle of the line.
    text.replace(u"\r\n"_s, u"\n"_s);
    text.replace(u'\r', u'\n');
    text.replace(u"\n "_s, QString());
    text.replace(u"\n\t"_s, QString());
    return text;
}

// Splits at `separator` outside double quotes (RFC 5545, 3.1: quoted
// parameter values may hold ";", ":" and ",").
QStringList splitOutsideQuotes(QStringView text, QChar separator)
{
    // The quotes stay in the parts; parameterValue() strips them later. X;A="b;c";D=e split at ";"
    // gives X, A="b;c" and D=e. Even an empty text gives one (empty) part, which parseLine()
    // relies on when it takes the first.
    QStringList parts;
    QString current;
    bool quoted = false;
    for (const QChar c : text) {
        if (c == u'"') {
            quoted = !quoted;
        } else if (c == separator && !quoted) {
            parts.append(current);
            current.clear();
            continue;
        }
        current.append(c);
    }
    parts.append(current);
    return parts;
}

// One unfolded line taken apart by parseLine(); parameterValue() searches its parameters.
struct ContentLine
{
    QString name; // upper case
    QStringList parameters; // "NAME=value", as written
    QString value;
};

// Cuts at the first colon outside quotes, so a quoted colon in a parameter does not end the head,
// and later colons stay in the value. Without such a colon the result is null, which is also what
// an unclosed quote before it leads to.
std::optional<ContentLine> parseLine(const QString &line)
{
    qsizetype colon = -1;
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line.at(i) == u'"') {
            quoted = !quoted;
        } else if (line.at(i) == u':' && !quoted) {
            colon = i;
            break;
        }
    }
    if (colon < 0) {
        return std::nullopt;
    }
    QStringList head = splitOutsideQuotes(QStringView(line).left(colon), u';');
    ContentLine parsed;
    parsed.name = head.takeFirst().trimmed().toUpper();
    parsed.parameters = head;
    parsed.value = line.mid(colon + 1).trimmed();
    return parsed;
}

// The value of parameter `name`, unquoted; null when absent.
QString parameterValue(const ContentLine &line, QLatin1StringView name)
{
    for (const QString &parameter : line.parameters) {
        const qsizetype equals = parameter.indexOf(u'=');
        // A parameter without "=" or with nothing before it is passed over; of several with the
        // same name the first one wins.
        if (equals > 0 && parameter.left(equals).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
            QString value = parameter.mid(equals + 1).trimmed();
            if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"')) {
                value = value.mid(1, value.size() - 2);
            }
            return value;
        }
    }
    return QString();
}

// RFC 5545, 3.3.5: 19980118T230000Z; some servers write the extended ISO form.
std::optional<QDateTime> parseTime(const QString &text, const QTimeZone &zone)
{
    static const QRegularExpression basic(u"^(\\d{8})T(\\d{6})(Z?)$"_s);
    QDateTime time;
    const QRegularExpressionMatch match = basic.match(text);
    bool utc = false;
    if (match.hasMatch()) {
        const QDate date = QDate::fromString(match.captured(1), u"yyyyMMdd"_s);
        const QTime clock = QTime::fromString(match.captured(2), u"HHmmss"_s);
        // The pattern only counts digits, so a date such as 20240230 or an hour of 25 gets this
        // far and is refused here.
        if (!date.isValid() || !clock.isValid()) {
            return std::nullopt;
        }
        utc = !match.captured(3).isEmpty();
        // A trailing Z wins over the zone passed in; with neither, the time is read as UTC.
        time = QDateTime(date, clock, utc || !zone.isValid() ? QTimeZone::utc() : zone);
    } else if (text.contains(u'-') && text.contains(u'T')) {
        // The "T" asked for above keeps out a bare date, which ISODate would read as midnight.
        // Text of any other shape leaves `time` invalid and is refused below.
        time = QDateTime::fromString(text, Qt::ISODate);
        // Without an offset in the text Qt assumes the machine's own zone. The clock reading is
        // kept and placed in the given zone, or in UTC, instead.
        if (time.isValid() && time.timeSpec() == Qt::LocalTime) {
            time = QDateTime(time.date(), time.time(), zone.isValid() ? zone : QTimeZone::utc());
        }
    }
    if (!time.isValid()) {
        return std::nullopt;
    }
    return time.toUTC();
}

// RFC 5545, 3.3.6: a positive duration, P15DT5H0M20S or P7W.
std::optional<qint64> parseDurationSeconds(const QString &text)
{
    static const QRegularExpression duration(
        u"^\\+?P(?:(\\d+)W)?(?:(\\d+)D)?(?:T(?:(\\d+)H)?(?:(\\d+)M)?(?:(\\d+)S)?)?$"_s);
    const QRegularExpressionMatch match = duration.match(text);
    // Every part of the pattern is optional, so a bare "P" or an unfinished "P1DT" matches it and
    // has to be refused separately.
    if (!match.hasMatch() || text.endsWith(u'P') || text.endsWith(u'T')) {
        return std::nullopt;
    }
    const qint64 factors[] = { 7 * 86400, 86400, 3600, 60, 1 };
    qint64 seconds = 0;
    for (int i = 0; i < 5; ++i) {
        // A part that is absent captures an empty string, which converts to 0. P15DT5H0M20S gives
        // 15 * 86400 + 5 * 3600 + 20 = 1314020.
        seconds += match.captured(i + 1).toLongLong() * factors[i];
    }
    return seconds;
}

// RFC 5545, 3.2.9; x-names and unknown values count as BUSY. -1: FREE.
int busyTypeOf(const QString &fbtype)
{
    // A missing FBTYPE arrives as an empty string and ends at 0, BUSY, like an unknown one.
    const QString type = fbtype.toUpper();
    if (type == "FREE"_L1) {
        return -1;
    }
    if (type == "BUSY-TENTATIVE"_L1) {
        return 1;
    }
    if (type == "BUSY-UNAVAILABLE"_L1) {
        return 2;
    }
    return 0;
}

// One FREEBUSY line into `out`; the problem, or an empty string.
QString readFreeBusyLine(const ContentLine &line, QList<BusyTime> &out)
{
    // Type and zone belong to the line and apply to each of its periods. On a problem, periods
    // already appended stay in `out`; readFreeBusy() clears them.
    const int type = busyTypeOf(parameterValue(line, "FBTYPE"_L1));
    const QString tzid = parameterValue(line, "TZID"_L1);
    QTimeZone zone;
    if (!tzid.isEmpty()) {
        zone = QTimeZone(tzid.toUtf8());
        if (!zone.isValid()) {
            return orvelI18nd("libquenor6", "unknown time zone %1").subs(tzid).toString();
        }
    }
    for (const QString &entry : line.value.split(u',')) {
        const QString period = entry.trimmed();
        // Tolerates a trailing or doubled comma, and a line with no value at all.
        if (period.isEmpty()) {
            continue;
        }
        const qsizetype slash = period.indexOf(u'/');
        if (slash < 0) {
            return orvelI18nd("libquenor6", "not a period: %1").subs(period).toString();
        }
        const std::optional<QDateTime> start = parseTime(period.left(slash), zone);
        const QString second = period.mid(slash + 1);
        std::optional<QDateTime> end;
        // The second half is either a duration, told by its leading P, or an end time. A duration
        // needs a start that could be read; otherwise `end` stays unset and the check below
        // reports the period.
        if (second.startsWith(u'P') || second.startsWith(u"+P"_s)) {
            if (const std::optional<qint64> seconds = parseDurationSeconds(second); seconds && start) {
                end = start->addSecs(*seconds);
            }
        } else {
            end = parseTime(second, zone);
        }
        if (!start || !end || *end < *start) {
            return orvelI18nd("libquenor6", "not a period: %1").subs(period).toString();
        }
        // FREE periods are dropped only after parsing, so a malformed one still makes the answer
        // unreadable. A period of no length is accepted but adds nothing.
        if (type >= 0 && *end > *start) {
            out.append({ *start, *end, type });
        }
    }
    return QString();
}

} // namespace

FreeBusyRead readFreeBusy(const QByteArray &data)
{
    FreeBusyRead read;
    // XML is a listing or an error document, whatever it quotes.
    if (data.trimmed().startsWith('<')) {
        // The outcome is still its default, NoFreeBusy.
        return read;
    }
    const QStringList lines = unfolded(data).split(u'\n');
    // Components begun and not yet ended, the innermost last. `sawFreeBusy` stays set after the
    // VFREEBUSY ends, so it tells whether there was one, while this list tells whether the current
    // line is directly inside it.
    QStringList open;
    bool sawFreeBusy = false;
    for (const QString &raw : lines) {
        if (raw.trimmed().isEmpty()) {
            continue;
        }
        const std::optional<ContentLine> line = parseLine(raw);
        if (!line) {
            // Only directly inside a VFREEBUSY can a line without a colon hide busy time.
            // Elsewhere, as in a plain text error page, it is skipped.
            if (!open.isEmpty() && open.last() == "VFREEBUSY"_L1) {
                read.outcome = FreeBusyRead::Unreadable;
                read.problem
                    = orvelI18nd("libquenor6", "not an iCalendar line: %1").subs(raw.left(80)).toString();
                return read;
            }
            continue;
        }
        if (line->name == "BEGIN"_L1) {
            const QString component = line->value.toUpper();
            open.append(component);
            sawFreeBusy = sawFreeBusy || component == "VFREEBUSY"_L1;
            continue;
        }
        if (line->name == "END"_L1) {
            // Components must close in the reverse order of opening: END:VCALENDAR while VFREEBUSY
            // is still open is an error. Before any VFREEBUSY was seen, a mismatched END is
            // ignored and the list left alone.
            if (open.isEmpty() || open.last() != line->value.toUpper()) {
                if (sawFreeBusy) {
                    read.outcome = FreeBusyRead::Unreadable;
                    read.problem
                        = orvelI18nd("libquenor6", "END:%1 without BEGIN").subs(line->value).toString();
                    return read;
                }
                continue;
            }
            open.removeLast();
            continue;
        }
        if (line->name == "FREEBUSY"_L1 && !open.isEmpty() && open.last() == "VFREEBUSY"_L1) {
            const QString problem = readFreeBusyLine(*line, read.periods);
            if (!problem.isEmpty()) {
                read.outcome = FreeBusyRead::Unreadable;
                read.problem = problem;
                read.periods.clear();
                return read;
            }
        }
    }
    if (!sawFreeBusy) {
        read.periods.clear();
        return read;
    }
    // A component still open means the answer was cut off, even if the VFREEBUSY itself was closed
    // and only END:VCALENDAR is absent. The periods are dropped so that a partial list cannot pass
    // for all the busy time.
    if (!open.isEmpty()) {
        read.outcome = FreeBusyRead::Unreadable;
        read.problem = orvelI18nd("libquenor6", "the answer ends inside %1").subs(open.last()).toString();
        read.periods.clear();
        return read;
    }
    read.outcome = FreeBusyRead::Read;
    return read;
}

// Cuts the periods to the range, sorts them by type and start so that those to be joined are
// neighbours, joins them in one pass and sorts again by start. BUSY 9-10, BUSY 10-11 and
// BUSY-TENTATIVE 9:30-10:30 give BUSY 9-11 and the tentative period unchanged, so periods of
// different types may still overlap.
QList<BusyTime> mergeBusyTimes(QList<BusyTime> periods, const QDateTime &from, const QDateTime &to)
{
    QList<BusyTime> clipped;
    for (BusyTime &period : periods) {
        if (from.isValid() && period.start < from) {
            period.start = from;
        }
        if (to.isValid() && period.end > to) {
            period.end = to;
        }
        // Cutting a period that lies wholly outside the range turns it round: 8-9 with `from` at
        // 10 becomes 10-9. Such periods go here, with the empty ones.
        if (period.end > period.start) {
            clipped.append(period);
        }
    }
    std::sort(clipped.begin(), clipped.end(), [](const BusyTime &a, const BusyTime &b) {
        return a.type != b.type ? a.type < b.type : a.start < b.start;
    });
    QList<BusyTime> merged;
    for (const BusyTime &period : std::as_const(clipped)) {
        if (!merged.isEmpty() && merged.last().type == period.type && period.start <= merged.last().end) {
            // The later start may still have the earlier end: 9-12 followed by 10-11 has to stay
            // 9-12.
            merged.last().end = std::max(merged.last().end, period.end);
        } else {
            merged.append(period);
        }
    }
    std::stable_sort(merged.begin(), merged.end(), [](const BusyTime &a, const BusyTime &b) {
        return a.start != b.start ? a.start < b.start : a.type < b.type;
    });
    return merged;
}

} // namespace Quenor
