// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
//
// How the last sync of a folder ended, in ".quenor-sync.last-run" beside the
// state: a few lines of JSON, so that recording it never rewrites the state
// (which may be large) and states stay readable by every version.
#include "vdirstore_p.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {

const QString fileName = u".quenor-sync.last-run"_s;

const char *const resultNames[] = { "complete", "incomplete", "failed" };

SyncRunRecord parse(const QByteArray &data)
{
    SyncRunRecord run;
    const QJsonObject o = QJsonDocument::fromJson(data).object();
    const QDateTime finished = QDateTime::fromString(o.value(u"finished"_s).toString(), Qt::ISODateWithMs);
    const QString result = o.value(u"result"_s).toString();
    int index = -1;
    for (int i = 0; i < 3; ++i) {
        if (result == QLatin1StringView(resultNames[i]))
            index = i;
    }
    // Something unreadable is no record: the status then says none was kept.
    if (!finished.isValid() || index < 0)
        return run;
    run.finished = finished.toUTC();
    run.result = SyncRunRecord::Result(index);
    run.collections = o.value(u"collections"_s).toInt();
    run.conflicts = o.value(u"conflicts"_s).toInt();
    run.skipped = o.value(u"skipped"_s).toInt();
    run.failed = o.value(u"failed"_s).toInt();
    run.errorText = o.value(u"error"_s).toString();
    return run;
}

} // namespace

SyncRunRecord VdirStateStore::lastRun() const
{
    if (!m_lastRun) {
        QFile in(d->root + u'/' + fileName);
        // A small file; anything larger is not ours.
        m_lastRun = in.open(QIODevice::ReadOnly) && in.size() < 65536 ? parse(in.readAll()) : SyncRunRecord();
    }
    return *m_lastRun;
}

bool VdirStateStore::setLastRun(const SyncRunRecord &run, QString *errorText)
{
    m_lastRun = run;
    if (d->readOnly)
        return true;
    QJsonObject o { { u"finished"_s, run.finished.toUTC().toString(Qt::ISODateWithMs) },
        { u"result"_s, QLatin1StringView(resultNames[int(run.result)]) },
        { u"collections"_s, run.collections }, { u"conflicts"_s, run.conflicts },
        { u"skipped"_s, run.skipped }, { u"failed"_s, run.failed } };
    if (!run.errorText.isEmpty())
        o[u"error"_s] = run.errorText;
    return VdirFiles::writeFile(
        d->root, fileName, QJsonDocument(o).toJson(QJsonDocument::Indented), errorText);
}

} // namespace Quenor
