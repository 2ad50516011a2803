// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QHash>
#include <QObject>
#include <QString>

class QSocketNotifier;

/*
 * What changes in a mirror folder, from inotify: files in its collection
 * folders (each folder below the root, also those made later) and folders
 * coming and going in the root. Hidden names (the tool's own files, the
 * engine's temporary files, .conflicts/) are left out. Linux only.
 */
class FolderEvents : public QObject
{
    Q_OBJECT
public:
    explicit FolderEvents(const QString &root, QObject *parent = nullptr);
    ~FolderEvents() override;

    // Watches the root and the folders in it. False with the reason.
    bool start(QString *error);

Q_SIGNALS:
    // `path` (absolute) was written, renamed or removed; for a folder new to
    // the root, the folder itself (what was written in it before its watch
    // began is not told on its own). After lost events: the root.
    void changed(const QString &path);

private:
    void readEvents();
    void watchFolder(const QString &path);

    QString m_root;
    int m_fd = -1;
    int m_rootWatch = -1;
    QHash<int, QString> m_folders; // watch descriptor -> collection folder
    QSocketNotifier *m_notifier = nullptr;
};
