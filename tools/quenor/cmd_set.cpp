// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// quenor set COLLECTION-URL: change a collection's properties with one PROPPATCH.

#include "commands.h"
#include "exitcodes.h"
#include "jobrunner.h"
#include "output.h"
#include "session.h"

#include <Quenor/davcollectionmodifyjob.h>

#include <QJsonArray>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace {
// Turns the command's options into one list of property changes and sends them to a collection
// with a single job. The list is built and checked in full before the URL is resolved, then walked
// once to fill the job and again to print the outcome. These two namespaces serve the --name and
// --color shortcuts, while --property and --remove bring their own.
const QString davNs = u"DAV:"_s;
const QString appleIcalNs = u"http://apple.com/ns/ical/"_s;
} // namespace

static int runSet(Session &session, const Arguments &args)
{
    // One property to set or to remove. When remove is true, value is empty and is not read.
    struct Change
    {
        QString ns;
        QString name;
        QString value;
        bool remove = false;
    };
    // Changes are queued by option, not in the order typed: name, colour, --property, then
    // --remove. So "--remove NS A --property NS B x" queues B before A.
    QList<Change> changes;
    if (args.isSet(u"--name"_s))
        changes.append({ davNs, u"displayname"_s, args.value(u"--name"_s) });
    if (args.isSet(u"--color"_s)) {
        const QString color = args.value(u"--color"_s);
        // The colour is checked as text and never becomes a QColor, so an alpha stays behind the
        // colour: #ff000080 is sent as #FF000080.
        static const QRegularExpression hex(u"^#[0-9A-Fa-f]{6}([0-9A-Fa-f]{2})?$"_s);
        if (!hex.match(color).hasMatch()) {
            Output::usageError(u"--color needs #RRGGBB or #RRGGBBAA"_s);
            return ExitUsage;
        }
        changes.append({ appleIcalNs, u"calendar-color"_s, color.toUpper() });
    }
    // The registered value counts, three here and two for --remove, keep these at() calls in
    // range.
    for (const QStringList &p : args.occurrences(u"--property"_s))
        changes.append({ p.at(0), p.at(1), p.at(2) });
    for (const QStringList &p : args.occurrences(u"--remove"_s))
        changes.append({ p.at(0), p.at(1), QString(), true });
    if (changes.isEmpty()) {
        Output::usageError(u"nothing to change: give --name, --color, --property or --remove"_s);
        return ExitUsage;
    }
    // The namespace is a separate value, so a prefixed name such as D:displayname is refused. One
    // bad name stops the command before any change is put on a job.
    for (const Change &change : std::as_const(changes)) {
        if (change.name.isEmpty() || change.name.contains(u':') || change.name.contains(u' ')) {
            Output::usageError(u"not a property name: %1"_s.arg(change.name));
            return ExitUsage;
        }
    }

    const auto url = session.url(args.positional().at(0));
    if (!url)
        return ExitUsage;
    auto job = makeJob<Quenor::DavCollectionModifyJob>(Quenor::DavUrl(*url, Quenor::CalDav));
    for (const Change &change : std::as_const(changes)) {
        // The job's methods take the namespace last, while Change has it first. All are strings,
        // so a swap would compile.
        if (change.remove)
            job->removeProperty(change.name, change.ns);
        else
            job->setProperty(change.name, change.value, change.ns);
    }
    if (!JobRunner::run(job.get()))
        return JobRunner::fail(job.get());

    // Reached only after the job succeeded. The report repeats the requested changes, not values
    // read back from the server, and the JSON form leaves out the new value.
    if (session.json()) {
        QJsonArray changed;
        for (const Change &change : std::as_const(changes))
            changed.append(QJsonObject { { u"namespace"_s, change.ns }, { u"name"_s, change.name },
                { u"action"_s, change.remove ? u"removed"_s : u"set"_s } });
        Output::json({ { u"url"_s, Session::display(*url) }, { u"changes"_s, changed } });
    } else {
        for (const Change &change : std::as_const(changes)) {
            // Namespace and name are joined in braces, as in "set {DAV:}displayname = Home", so
            // equal names from different namespaces can be told apart.
            Output::line(change.remove ? u"removed {%1}%2"_s.arg(change.ns, change.name)
                                       : u"set {%1}%2 = %3"_s.arg(change.ns, change.name, change.value));
        }
    }
    return ExitOk;
}

// The counts 3 and 2 beside --property and --remove must match the p.at() calls in runSet. No
// option is required on its own; runSet refuses a call that has none of them.
Command setCommand()
{
    return { u"set"_s,
        u"COLLECTION-URL [--name TEXT] [--color #RRGGBB] [--property NS NAME VALUE]... [--remove NS NAME]..."_s,
        u"Change a collection's display name, colour or other properties."_s,
        { { u"--name"_s, 1, u"TEXT"_s }, { u"--color"_s, 1, u"#RRGGBB"_s },
            { u"--property"_s, 3, u"NS NAME VALUE"_s }, { u"--remove"_s, 2, u"NS NAME"_s } },
        1, 1, &runSet };
}
