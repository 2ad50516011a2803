// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// quenor principals URL (--name TEXT | --address TEXT): principal search.

#include "commands.h"
#include "exitcodes.h"
#include "jobrunner.h"
#include "output.h"
#include "session.h"

#include <Quenor/davprincipalsearchjob.h>

#include <QJsonArray>

using namespace Qt::StringLiterals;

// Searches a server for principals by display name or by calendar user address and prints the
// properties found. The options give one search term and a list of properties to return, and these
// must all be put on the job before it runs. The results are a flat list of namespace, name and
// value, shown as JSON or as a table. A search that finds nothing still succeeds.
static int runPrincipals(Session &session, const Arguments &args)
{
    const bool byName = args.isSet(u"--name"_s);
    const bool byAddress = args.isSet(u"--address"_s);
    // Equal flags mean that both options were given or neither was, and this one test refuses both
    // cases.
    if (byName == byAddress) {
        Output::usageError(u"give exactly one of --name and --address"_s);
        return ExitUsage;
    }
    QList<std::pair<QString, QString>> properties; // namespace, name
    // --property is registered with two values, which is what makes at(0) and at(1) valid here.
    for (const QStringList &p : args.occurrences(u"--property"_s))
        properties.append({ p.at(0), p.at(1) });
    // The defaults apply only when no --property was given. Naming a single property replaces both
    // of them instead of adding to them.
    if (properties.isEmpty()) {
        properties = { { u"DAV:"_s, u"displayname"_s },
            { u"urn:ietf:params:xml:ns:caldav"_s, u"calendar-user-address-set"_s } };
    }

    const auto url = session.url(args.positional().at(0));
    if (!url)
        return ExitUsage;
    const auto type = byName ? Quenor::DavPrincipalSearchJob::DisplayName
                             : Quenor::DavPrincipalSearchJob::CalendarUserAddress;
    auto job = makeJob<Quenor::DavPrincipalSearchJob>(
        Quenor::DavUrl(*url, Quenor::CalDav), type, args.value(byName ? u"--name"_s : u"--address"_s));
    // The pair holds the namespace first, but fetchProperty takes the name first. Both are
    // strings, so the compiler would not notice a swap.
    for (const auto &[ns, name] : std::as_const(properties))
        job->fetchProperty(name, ns);
    if (!JobRunner::run(job.get()))
        return JobRunner::fail(job.get());

    const auto results = job->results();
    if (session.json()) {
        QJsonArray list;
        for (const auto &result : results) {
            list.append(QJsonObject { { u"namespace"_s, result.namespaceUri }, { u"name"_s, result.name },
                { u"value"_s, result.value } });
        }
        Output::json({ { u"properties"_s, list } });
    } else if (results.isEmpty()) {
        Output::info(u"No matching principal."_s);
    } else {
        Table table({ u"NAMESPACE"_s, u"NAME"_s, u"VALUE"_s });
        // simplified() folds line breaks and runs of blanks, so a multi-line value stays in one
        // table row. JSON output keeps the value as received.
        for (const auto &result : results)
            table.addRow({ result.namespaceUri, result.name, result.value.simplified() });
        table.print();
    }
    return ExitOk;
}

// The 2 beside --property makes each occurrence a namespace and name pair, as runPrincipals
// expects. The choice between --name and --address is checked there, not here.
Command principalsCommand()
{
    return { u"principals"_s, u"URL (--name TEXT | --address TEXT) [--property NS NAME]..."_s,
        u"Search principals by display name or calendar user address."_s,
        { { u"--name"_s, 1, u"TEXT"_s }, { u"--address"_s, 1, u"TEXT"_s },
            { u"--property"_s, 2, u"NS NAME"_s } },
        1, 1, &runPrincipals };
}
