// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QList>
#include <QString>

namespace Quenor {
class VdirStore;
}

// One file of a mirror that differs from what the last sync left.
struct LocalChange
{
    QString path; // relative to the mirror
    QString kind; // "new", "changed", "deleted"
};

// What differs in the folder from what the last sync left: the changes the
// next two-way run sends, sorted by path. Only files whose stamps moved are
// read. False with the reason when a folder cannot be read.
bool localChanges(Quenor::VdirStore &store, QList<LocalChange> *changes, QString *error);
