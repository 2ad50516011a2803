// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "testfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

using namespace Qt::StringLiterals;

namespace QuenorTest {

// Reads, writes and compares files so that a test can tell what a run changed on disk. snapshot()
// flattens a folder tree into a map from relative path to content, reading plain files through
// readFile(), and differences() walks two such maps to name the keys that differ. readFile() gives
// the same empty array for an unreadable file as for an empty one, so a snapshot cannot tell these
// two apart.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QMap<QString, QByteArray> snapshot(const QString &dir)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(dir).relativeFilePath(path);
        const QFileInfo info(path);
        // The lock and the record of how the last run ended are no data.
        if (relative == ".quenor-sync.lock"_L1 || relative == ".quenor-sync.last-run"_L1)
            continue;
        // Links are tested first because isDir() follows them: a link to a folder would otherwise
        // be recorded as a folder, without its target.
        if (info.isSymLink())
            files.insert(relative, "-> " + info.symLinkTarget().toUtf8());
        else if (info.isDir())
            files.insert(relative + u'/', QByteArray());
        else
            files.insert(relative, readFile(path));
    }
    return files;
}

QString differences(const QMap<QString, QByteArray> &before, const QMap<QString, QByteArray> &after)
{
    QStringList lines;
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!after.contains(it.key()))
            lines << u"gone: "_s + it.key();
        else if (after.value(it.key()) != it.value())
            lines << u"changed: "_s + it.key();
    }
    // Keys in both maps were compared above, so only additions are left.
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (!before.contains(it.key()))
            lines << u"new: "_s + it.key();
    }
    return lines.join(u", "_s);
}

bool inCi()
{
    return qEnvironmentVariable("CI") == "true"_L1;
}

} // namespace QuenorTest
