/*
 * Turns one version of an item into a new file: makes the folders, looks for a free name, then
 * stages and commits the data. A failure at any of these steps ends in an empty path.
 */
#include "conflictcopies.h"

#include "mirrorfiles.h"

#include <QDateTime>
#include <QDir>

using namespace Qt::StringLiterals;

namespace ConflictCopies {

QString folderName()
{
    return u".conflicts"_s;
}

QString save(const QString &root, const QString &folder, const QString &fileName, const QByteArray &data,
    QString *error)
{
    const QString conflicts = QDir(root).filePath(folderName());
    const QString target = QDir(conflicts).filePath(folder);
    if (!MirrorFiles::ensureFolder(conflicts, error) || !MirrorFiles::ensureFolder(target, error))
        return QString();
    // A dot in first place starts no extension: ".ics" is all stem, while "a.b.ics" splits into
    // "a.b" and ".ics".
    const qsizetype dot = fileName.lastIndexOf(u'.');
    const QString stem = dot > 0 ? fileName.left(dot) : fileName;
    const QString extension = dot > 0 ? fileName.mid(dot) : QString();
    const QString stamp = QDateTime::currentDateTimeUtc().toString(u"yyyyMMdd'T'HHmmss'Z'"_s);
    // The stamp counts whole seconds, so a second copy of lunch.ics within the same second gets
    // "-2" after it: "lunch.20261225T134500Z-2.ics".
    for (int attempt = 1; attempt < 1000; ++attempt) {
        const QString name
            = stem + u'.' + stamp + (attempt > 1 ? u'-' + QString::number(attempt) : QString()) + extension;
        if (MirrorFiles::kindOf(QDir(target).filePath(name)) != MirrorFiles::Kind::Missing)
            continue;
        MirrorFiles::Batch batch(MirrorFiles::Batch::SyncEach);
        if (!batch.stage(target, name, data, error, MirrorFiles::Batch::NewName) || !batch.commit(error))
            return QString();
        return folderName() + u'/' + folder + u'/' + name;
    }
    *error = u"no free name for a copy of %1 in %2"_s.arg(fileName, target);
    return QString();
}

} // namespace ConflictCopies
