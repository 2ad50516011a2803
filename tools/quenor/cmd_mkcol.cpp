// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// quenor mkcol URL --type calendar|addressbook: create a calendar or an address book.

#include "commands.h"
#include "exitcodes.h"
#include "jobrunner.h"
#include "output.h"
#include "session.h"

#include <Quenor/davcollectioncreatejob.h>

#include <QColor>
#include <QJsonArray>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace {

// RFC 5545, 3.6 and RFC 7953: the components a calendar collection may be
// limited to.
const QStringList knownComponents
    = { u"VEVENT"_s, u"VTODO"_s, u"VJOURNAL"_s, u"VFREEBUSY"_s, u"VAVAILABILITY"_s };

// #RRGGBB or #RRGGBBAA, as calendar-color writes it.
std::optional<QColor> parseColor(const QString &text)
{
    // Group 1 is the colour and group 2 the optional alpha. They are captured apart because QColor
    // reads eight hex digits as #AARRGGBB, with the alpha in front.
    static const QRegularExpression hex(u"^#([0-9A-Fa-f]{6})([0-9A-Fa-f]{2})?$"_s);
    const QRegularExpressionMatch match = hex.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    QColor color(u'#' + match.captured(1));
    // #FF000080 is red with alpha 0x80, that is 128 of 255. Without the last two digits the colour
    // stays opaque.
    if (!match.captured(2).isEmpty())
        color.setAlpha(match.captured(2).toInt(nullptr, 16));
    return color;
}

} // namespace

// Validates the options, creates the collection with one job and reports what was asked for.
// Options that were not given are left unset on the job, apart from the component list.
static int runMkcol(Session &session, const Arguments &args)
{
    if (!args.isSet(u"--type"_s)) {
        Output::usageError(u"mkcol needs --type calendar or --type addressbook"_s);
        return ExitUsage;
    }
    // Lowered so that Calendar is accepted too; the error message below quotes the value as it was
    // typed.
    const QString type = args.value(u"--type"_s).toLower();
    if (type != "calendar"_L1 && type != "addressbook"_L1) {
        Output::usageError(u"unknown --type %1 (calendar or addressbook)"_s.arg(args.value(u"--type"_s)));
        return ExitUsage;
    }
    // This one flag decides whether --components is allowed, which protocol the URL gets, and the
    // wording of the result.
    const bool calendar = type == "calendar"_L1;

    // Stays empty when --color is absent, so the later tests can tell "no colour" from any real
    // colour, black included.
    std::optional<QColor> color;
    if (args.isSet(u"--color"_s)) {
        color = parseColor(args.value(u"--color"_s));
        if (!color) {
            Output::usageError(u"--color needs #RRGGBB or #RRGGBBAA"_s);
            return ExitUsage;
        }
    }
    QStringList components;
    if (args.isSet(u"--components"_s)) {
        if (!calendar) {
            Output::usageError(u"--components is for calendars only"_s);
            return ExitUsage;
        }
        // Repeated options and comma lists are merged into one list in upper case, in order of
        // first appearance: "vevent,VTODO" followed by "VEVENT" gives VEVENT, VTODO.
        for (const QStringList &occurrence : args.occurrences(u"--components"_s)) {
            // Empty parts from doubled or trailing commas are skipped. A part of blanks is not
            // empty at this point; it trims to nothing and is refused as unknown.
            for (const QString &name : occurrence.value(0).split(u',', Qt::SkipEmptyParts)) {
                const QString component = name.trimmed().toUpper();
                if (!knownComponents.contains(component)) {
                    Output::usageError(
                        u"unknown component %1 (%2)"_s.arg(name.trimmed(), knownComponents.join(u", "_s)));
                    return ExitUsage;
                }
                if (!components.contains(component))
                    components.append(component);
            }
        }
        // A value such as "," yields no names. It is refused because an empty list is also what
        // the job gets when the option is absent, so the user's wish to limit the calendar would
        // be lost silently.
        if (components.isEmpty()) {
            Output::usageError(u"--components needs at least one of %1"_s.arg(knownComponents.join(u", "_s)));
            return ExitUsage;
        }
    }

    const auto url = session.url(args.positional().at(0));
    if (!url)
        return ExitUsage;
    auto job = makeJob<Quenor::DavCollectionCreateJob>(
        Quenor::DavUrl(*url, calendar ? Quenor::CalDav : Quenor::CardDav));
    // The test is for presence, not content, so an empty --name is still handed to the job.
    if (args.isSet(u"--name"_s))
        job->setDisplayName(args.value(u"--name"_s));
    if (args.isSet(u"--description"_s))
        job->setDescription(args.value(u"--description"_s));
    if (color)
        job->setColor(*color);
    // Called in every case; the list is empty for address books and for calendars without
    // --components.
    job->setSupportedComponents(components);
    if (!JobRunner::run(job.get()))
        return JobRunner::fail(job.get());

    if (session.json()) {
        QJsonObject document { { u"result"_s, u"created"_s }, { u"url"_s, Session::display(*url) },
            { u"type"_s, type }, { u"plainMkcol"_s, job->usedPlainMkcol() } };
        if (args.isSet(u"--name"_s))
            document.insert(u"name"_s, args.value(u"--name"_s));
        // The colour is echoed from the typed text, not from the QColor, so the alpha stays at the
        // end: #ff000080 is reported as #FF000080.
        if (color)
            document.insert(u"color"_s, args.value(u"--color"_s).toUpper());
        if (!components.isEmpty())
            document.insert(u"components"_s, QJsonArray::fromStringList(components));
        Output::json(document);
    } else {
        Output::line(
            u"created %1 %2"_s.arg(calendar ? u"calendar"_s : u"address book"_s, Session::display(*url)));
    }
    return ExitOk;
}

// runMkcol does not look for an existing resource itself, so the exit code for that case comes
// from JobRunner::fail. --type is mandatory although the option table does not say so; runMkcol
// checks it.
Command mkcolCommand()
{
    return { u"mkcol"_s,
        u"URL --type calendar|addressbook [--name TEXT] [--description TEXT] [--color #RRGGBB[AA]] "
        "[--components VEVENT,VTODO,...]"_s,
        u"Create a calendar or an address book. Exit 2 if something exists at URL already."_s,
        { { u"--type"_s, 1, u"TYPE"_s }, { u"--name"_s, 1, u"TEXT"_s }, { u"--description"_s, 1, u"TEXT"_s },
            { u"--color"_s, 1, u"#RRGGBB[AA]"_s }, { u"--components"_s, 1, u"LIST"_s } },
        1, 1, &runMkcol };
}
