#pragma once

#include <QByteArray>
#include <QString>

/*
 * Where the losing version of an item changed on both sides is kept: under
 * DIR/.conflicts/, at the item's path in the mirror, with the time it was
 * saved before the extension ("calendar/lunch.20261225T134500Z.ics"), so
 * that it still opens as what it is. Hidden, so that readers of the mirror
 * (khal, khard) do not take it for an item; never replaced.
 */
namespace ConflictCopies {

QString folderName(); // ".conflicts"

// Saves `data` for the item `fileName` of the collection folder `folder`
// (relative to `root`), durably. The copy's path relative to `root`, or
// empty with the reason.
QString save(const QString &root, const QString &folder, const QString &fileName, const QByteArray &data,
    QString *error);

} // namespace ConflictCopies
