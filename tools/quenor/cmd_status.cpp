// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
//
// quenor status DIR: how a mirror stands, from the folder alone (no request
// goes out): how its last sync ended, the local changes the next one will
// send and the conflict copies waiting to be looked at.

#include "commands.h"
#include "exitcodes.h"
#include "localchanges.h"
#include "output.h"
#include "session.h"
#include "texts.h"

#include <Quenor/vdirstore.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

using namespace Qt::StringLiterals;
using namespace Quenor;

namespace {

// The files below DIR/.conflicts/, relative to DIR.
QStringList conflictCopies(const QString &dir)
{
    // Both filters matter: without Hidden, copies whose names start with a dot would be left out,
    // and without Subdirectories only files directly in .conflicts would be found. A folder that
    // does not exist gives the iterator nothing, so the list is then empty.
    QStringList copies;
    const QDir root(dir);
    QDirIterator it(root.filePath(u".conflicts"_s), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        copies.append(root.relativeFilePath(it.next()));
    // The iterator promises no order; sorting keeps the output the same from one call to the next.
    copies.sort();
    return copies;
}

// The word for a result, shared by the text line and the JSON document so that both agree. Failed
// leaves the switch for the last return, so a value outside the enum also reads as "failed";
// having no default label lets the compiler warn when an enumerator is added.
QString resultName(SyncRunRecord::Result result)
{
    switch (result) {
    case SyncRunRecord::Complete:
        return u"complete"_s;
    case SyncRunRecord::Incomplete:
        return u"incomplete"_s;
    case SyncRunRecord::Failed:
        break;
    }
    return u"failed"_s;
}

// One line on the last run. The number of collections stands first, and the other counts join it
// only when above zero: failed 1, skipped 0 and conflicts 2 add ", 1 failed, 2 conflicts" inside
// the brackets.
QString describe(const SyncRunRecord &run)
{
    // A record without a valid end time stands for no run at all; runStatus applies the same test.
    if (!run.finished.isValid())
        return u"last run: none recorded"_s;
    // The quoted UTC is literal text and converts nothing: the time has to be in UTC already.
    QString text = u"last run: "_s + run.finished.toString(u"yyyy-MM-dd HH:mm:ss 'UTC'"_s) + u", "_s
        + resultName(run.result);
    // A failed run shows its error in place of the counts.
    if (run.result == SyncRunRecord::Failed) {
        text += u": "_s + run.errorText;
        return text;
    }
    QStringList counts { Texts::collections(run.collections) };
    if (run.failed > 0)
        counts.append(u"%1 failed"_s.arg(run.failed));
    if (run.skipped > 0)
        counts.append(u"%1 skipped"_s.arg(run.skipped));
    if (run.conflicts > 0)
        counts.append(run.conflicts == 1 ? u"1 conflict"_s : u"%1 conflicts"_s.arg(run.conflicts));
    return text + u" ("_s + counts.join(u", "_s) + u')';
}

// Opens the store read only, collects everything first and only then prints, so an error on the
// way leaves no half-written report on the output.
int runStatus(Session &session, const Arguments &args)
{
    // Made absolute so that messages and JSON name the same folder however DIR was typed.
    const QString dir = QDir(args.positional().at(0)).absolutePath();
    VdirStore store(dir);
    bool busy = false;
    QString error;
    // Read only: a status changes nothing, not even a journal left behind.
    if (!QDir(dir).exists() || !store.open(VdirStore::ReadOnly, false, &busy, &error)) {
        // When the folder does not exist, open() is never called, so busy is still false and error
        // still empty: that is what selects the "no such folder" text.
        Output::error(busy ? u"a quenor sync is using %1 right now; ask again when it has ended"_s.arg(dir)
                : error.isEmpty() ? u"%1: no such folder"_s.arg(dir)
                                  : error);
        return ExitFailure;
    }
    SyncStateStore *state = store.stateStore();
    // A first run that failed left its record and nothing else.
    if (state->source().isEmpty() && !state->lastRun().finished.isValid()) {
        // Both signs have to be missing. A source alone, or a recorded run alone, is enough to
        // report on.
        Output::error(u"%1 is no quenor mirror: no sync has run there"_s.arg(dir));
        return ExitFailure;
    }
    QList<LocalChange> changes;
    if (!localChanges(store, &changes, &error)) {
        Output::error(error);
        return ExitFailure;
    }
    const SyncRunRecord run = state->lastRun();
    const QStringList copies = conflictCopies(dir);
    const bool readOnly = state->readOnly();
    // Slots for new, changed and deleted; any kind other than the first two lands in the third.
    // The kinds new, changed, new, deleted give 2, 1, 1.
    int counts[3] = {};
    for (const LocalChange &change : std::as_const(changes))
        ++counts[change.kind == "new"_L1 ? 0 : change.kind == "changed"_L1 ? 1 : 2];

    if (session.json()) {
        QJsonObject last;
        // Without a recorded run this object stays empty, and lastRun is written as null instead
        // of as an object full of defaults.
        if (run.finished.isValid()) {
            last = { { u"finished"_s, run.finished.toString(Qt::ISODate) },
                { u"result"_s, resultName(run.result) }, { u"collections"_s, run.collections },
                { u"failed"_s, run.failed }, { u"skipped"_s, run.skipped },
                { u"conflicts"_s, run.conflicts } };
            if (!run.errorText.isEmpty())
                last[u"error"_s] = run.errorText;
        }
        QJsonArray list;
        for (const LocalChange &change : std::as_const(changes))
            list.append(QJsonObject { { u"file"_s, change.path }, { u"change"_s, change.kind } });
        Output::json({ { u"dir"_s, dir }, { u"source"_s, state->source() },
            { u"mode"_s, readOnly ? u"read-only"_s : u"two-way"_s },
            { u"lastRun"_s, run.finished.isValid() ? QJsonValue(last) : QJsonValue() },
            { u"localChanges"_s, list }, { u"conflictCopies"_s, QJsonArray::fromStringList(copies) } });
        // Returning here keeps the text lines out of the JSON output.
        return ExitOk;
    }
    // Reached with an empty source only when a run is on record, since the check above turned away
    // a folder with neither.
    if (state->source().isEmpty())
        Output::line(u"%1 mirrors nothing yet: no sync has completed there"_s.arg(dir));
    else
        Output::line(
            u"%1 mirrors %2 (%3)"_s.arg(dir, state->source(), readOnly ? u"read-only"_s : u"two-way"_s));
    Output::line(describe(run));
    const QString changeCounts = u"%1 new, %2 changed, %3 deleted"_s.arg(
        QString::number(counts[0]), QString::number(counts[1]), QString::number(counts[2]));
    Output::line(
        (readOnly ? u"local changes (never sent: a read-only mirror): "_s : u"local changes not yet sent: "_s)
        + changeCounts);
    for (const LocalChange &change : std::as_const(changes))
        Output::line(u"  "_s + change.path + u" ("_s + change.kind + u')');
    Output::line(u"conflict copies in .conflicts/: "_s + QString::number(copies.size()));
    for (const QString &copy : copies)
        Output::line(u"  "_s + copy);
    return ExitOk;
}

} // namespace

// runStatus is local to this file; this entry is how the rest of the program gets to it.
Command statusCommand()
{
    return { u"status"_s, u"DIR"_s,
        u"Show how the mirror DIR stands, without asking the server: the last sync's time and result, local "
        "changes not yet sent, conflict copies in DIR/.conflicts/."_s,
        {}, 1, 1, &runStatus };
}
