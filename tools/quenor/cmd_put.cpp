// quenor put ITEM-URL FILE [--if-match ETAG]: create an item, or replace it
// only if the server still has the given etag.

#include "commands.h"
#include "conflict.h"
#include "exitcodes.h"
#include "formatting.h"
#include "jobrunner.h"
#include "output.h"
#include "session.h"

#include <Quenor/davitemcreatejob.h>
#include <Quenor/davitemfetchjob.h>
#include <Quenor/davitemmodifyjob.h>
#include <Quenor/displaytext.h>

#include <QFile>

using namespace Qt::StringLiterals;

// Uploads a file or standard input as one item, either as a new item or as a replacement tied to
// an etag. The bytes are read first, because the content type is guessed from them unless one was
// given. Without --if-match a create job runs; with it, a modify job carrying that etag. On
// success both paths print the stored item, and a conflict on either is reported together with the
// item now on the server, if it could be had.
static QString guessContentType(const QByteArray &data)
{
    // Leading blanks and letter case do not matter, so "begin:vcard" after an empty line is still
    // a vCard. Anything else, empty input included, is taken for calendar data.
    const QByteArray start = data.trimmed().left(64).toUpper();
    if (start.startsWith("BEGIN:VCARD"))
        return u"text/vcard; charset=utf-8"_s;
    return u"text/calendar; charset=utf-8"_s;
}

// Prints its own error on failure and leaves *data untouched, so the caller just returns its exit
// code.
static bool readInput(const QString &path, QByteArray *data)
{
    QFile file;
    // "-" stands for standard input. In the other branch the comma operator sets the file name
    // before open() uses it.
    const bool opened = path == "-"_L1 ? file.open(stdin, QIODevice::ReadOnly)
                                       : (file.setFileName(path), file.open(QIODevice::ReadOnly));
    if (!opened) {
        Output::error(u"cannot read %1: %2"_s.arg(path, file.errorString()));
        return false;
    }
    *data = file.readAll();
    return true;
}

static void printStored(Session &session, const Quenor::DavItem &item, const QString &what)
{
    if (session.json()) {
        QJsonObject o = Formatting::itemJson(item, false);
        o[u"result"_s] = what;
        Output::json(o);
    } else {
        Output::line(u"%1 %2"_s.arg(what, Session::display(item.url().url())));
        Output::line(u"etag "_s + Quenor::DisplayText::singleLine(item.etag()));
    }
}

static int runPut(Session &session, const Arguments &args)
{
    const auto url = session.url(args.positional().at(0));
    if (!url)
        return ExitUsage;
    QByteArray data;
    if (!readInput(args.positional().at(1), &data))
        return ExitFailure;
    const QString contentType = args.value(u"--content-type"_s, guessContentType(data));
    // The etag starts empty, and the create path below depends on that. It is filled in only once
    // the modify path is chosen.
    Quenor::DavItem item(Quenor::DavUrl(*url, Quenor::CalDav), contentType, data, QString());

    if (!args.isSet(u"--if-match"_s)) {
        auto job = makeJob<Quenor::DavItemCreateJob>(item);
        if (JobRunner::run(job.get())) {
            printStored(session, job->item(), u"created"_s);
            return ExitOk;
        }
        if (!job->hasConflict())
            return JobRunner::fail(job.get());
        // Something is already there: show it, as a modify conflict would.
        auto fetch = makeJob<Quenor::DavItemFetchJob>(item);
        // The return value is ignored on purpose: if this fetch fails, the conflict is still
        // reported with the create job's error text and an empty item.
        JobRunner::run(fetch.get());
        return reportConflict(
            session, job->errorText(), fetch->error() == 0 ? fetch->item() : Quenor::DavItem());
    }

    item.setEtag(args.value(u"--if-match"_s));
    auto job = makeJob<Quenor::DavItemModifyJob>(item);
    if (JobRunner::run(job.get())) {
        printStored(session, job->item(), u"modified"_s);
        return ExitOk;
    }
    // The modify job supplies the server's current item itself, so no second fetch is made here,
    // unlike after a failed create.
    if (job->hasConflict())
        return reportConflict(session, job->errorText(), job->freshItem());
    return JobRunner::fail(job.get());
}

// Exactly two positional arguments, the item URL and the file, so runPut may read at(0) and at(1).
Command putCommand()
{
    return { u"put"_s, u"ITEM-URL FILE|- [--if-match ETAG] [--content-type TYPE]"_s,
        u"Create an item (no etag) or replace it if the server still has ETAG. Exit 3 on a conflict."_s,
        { { u"--if-match"_s, 1, u"ETAG"_s }, { u"--content-type"_s, 1, u"TYPE"_s } }, 2, 2, &runPut };
}
