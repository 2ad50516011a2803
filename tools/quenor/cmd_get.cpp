// quenor get ITEM-URL and quenor fetch COLLECTION-URL ITEM-URL...: item bodies.

#include "commands.h"
#include "exitcodes.h"
#include "formatting.h"
#include "jobrunner.h"
#include "output.h"
#include "session.h"

#include <Quenor/davitemfetchjob.h>
#include <Quenor/davitemsfetchjob.h>
#include <Quenor/displaytext.h>
#include <Quenor/protocolinfo.h>

#include <QJsonArray>

using namespace Qt::StringLiterals;

// Prints the bodies of calendar or contact items, either one item by its own URL or several from a
// collection through a multiget. Both handlers settle their arguments first, run a job through
// JobRunner, and read the results from that job only after it succeeded. Output then splits into
// JSON or raw bodies with their etags. The multiget path also compares what came back with what
// was asked for, so a partly answered request still prints its items but ends in ExitFailure.
static int runGet(Session &session, const Arguments &args)
{
    const auto url = session.url(args.positional().at(0));
    if (!url)
        return ExitUsage;
    // The URL is all a fetch needs, so content type, body and etag stay empty.
    const Quenor::DavItem wanted(Quenor::DavUrl(*url, Quenor::CalDav), QString(), QByteArray(), QString());
    auto job = makeJob<Quenor::DavItemFetchJob>(wanted);
    if (!JobRunner::run(job.get()))
        return JobRunner::fail(job.get());

    const Quenor::DavItem item = job->item();
    if (session.json()) {
        Output::json(Formatting::itemJson(item, true));
    } else {
        // The body is written unchanged, with no newline added, and the etag goes through info
        // instead of the body's stream. Redirecting stdout to a file therefore saves just the
        // item.
        Output::raw(item.data());
        Output::info(u"ETag: "_s + Quenor::DisplayText::singleLine(item.etag()));
    }
    return ExitOk;
}

static int runFetch(Session &session, const Arguments &args)
{
    const auto protocol = session.protocol(args, Quenor::CalDav);
    if (!protocol)
        return ExitUsage;
    // Refused before any URL is resolved, as a protocol without multiget has no request that could
    // serve this command.
    if (!Quenor::ProtocolInfo::useMultiget(*protocol)) {
        Output::usageError(u"%1 has no multiget; use 'quenor get' for each item"_s.arg(
            Quenor::ProtocolInfo::protocolName(*protocol)));
        return ExitUsage;
    }
    const auto collection = session.url(args.positional().at(0));
    if (!collection)
        return ExitUsage;
    // Both lists hold the same strings: itemUrls goes to the job, and keys is used afterwards to
    // ask the job for each item in the form it was given.
    QStringList itemUrls;
    QStringList keys;
    // Position 0 is the collection, so the items start at 1.
    for (qsizetype i = 1; i < args.positional().size(); ++i) {
        const auto itemUrl = session.url(args.positional().at(i));
        if (!itemUrl)
            return ExitUsage;
        const QString key = Session::display(*itemUrl);
        itemUrls.append(key);
        keys.append(key);
    }

    auto job = makeJob<Quenor::DavItemsFetchJob>(Quenor::DavUrl(*collection, *protocol), itemUrls);
    if (!JobRunner::run(job.get()))
        return JobRunner::fail(job.get());

    const QList<Quenor::DavItem> items = job->items();
    QStringList missing;
    const QStringList tooLarge = job->tooLargeItems();
    // An item the job does not have comes back with an empty URL. Too large items are excluded
    // because they do exist and are reported separately: of a, b and c, with a returned and b too
    // large, only c is missing. A key typed twice is reported twice.
    for (const QString &key : std::as_const(keys)) {
        if (job->item(key).url().url().isEmpty() && !tooLarge.contains(key))
            missing.append(key);
    }

    if (session.json()) {
        QJsonArray list;
        for (const Quenor::DavItem &item : items)
            list.append(Formatting::itemJson(item, true));
        Output::json({ { u"items"_s, list }, { u"missing"_s, QJsonArray::fromStringList(missing) },
            { u"tooLarge"_s, QJsonArray::fromStringList(tooLarge) } });
    } else {
        for (const Quenor::DavItem &item : items) {
            Output::line(u"==> %1 (etag %2)"_s.arg(
                Session::display(item.url().url()), Quenor::DisplayText::singleLine(item.etag())));
            QByteArray data = item.data();
            // Without a closing newline the next "==>" header would be glued to the last line of
            // this body. An empty body becomes a single blank line.
            if (!data.endsWith('\n'))
                data.append('\n');
            Output::raw(data);
        }
    }
    // These errors follow the output in both modes, so the items that did arrive are printed
    // before the failure is reported.
    for (const QString &key : std::as_const(missing))
        Output::error(u"not found: %1"_s.arg(key));
    for (const QString &key : tooLarge)
        Output::error(u"too large: %1 (over %2 bytes; see --max-item-size)"_s.arg(
            key, QString::number(job->maximumItemSize())));
    return missing.isEmpty() && tooLarge.isEmpty() ? ExitOk : ExitFailure;
}

Command getCommand()
{
    return { u"get"_s, u"ITEM-URL"_s, u"Print an item's body on stdout and its etag on stderr."_s, {}, 1, 1,
        &runGet };
}

// At least two positional arguments, the collection and one item, with -1 for no upper limit.
// runFetch depends on that minimum for at(0) and for having something to request.
Command fetchCommand()
{
    return { u"fetch"_s, u"COLLECTION-URL ITEM-URL... [--protocol caldav|carddav]"_s,
        u"Fetch several items of a collection with one multiget REPORT."_s,
        { { u"--protocol"_s, 1, u"PROTOCOL"_s } }, 2, -1, &runFetch };
}
