// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include "synccontext_p.h"

#include <Quenor/davitem.h>

#include <QObject>
#include <QPointer>

#include <functional>

class OrvelJob;

namespace Quenor {

class DavJobBase;

/*
 * Carries out an action of a plan that asks the server to change
 * something: an upload, a new item, a deletion there, a conflict or an
 * adoption; one at a time per object (SyncUploadQueue runs several side by
 * side). A 412 is never answered with an overwrite: the version
 * that loses is kept as a conflict copy first, whichever side keeps its
 * own. Every change the server confirmed goes into the state at once.
 */
class SyncUploads : public QObject
{
public:
    SyncUploads(SyncContext &context, std::function<void(OrvelJob *)> track);

    // Carries out `action` (not a Download or DeleteHere); `done` is called
    // from the event loop once it ended.
    void run(const SyncAction &action, std::function<void()> done);

private:
    // The local entry's bytes, checked for the server; false (the action
    // finished) when it cannot go.
    bool readForUpload(const SyncAction &action, QByteArray *data, QByteArray *revision);
    void upload(const SyncAction &action);
    void create(const SyncAction &action, bool lastPlace);
    // The place `href` was taken: the server's item decides (see create()).
    void placeTaken(const SyncAction &action, const QString &href, const QByteArray &data,
        const QByteArray &revision, bool lastPlace);
    void removeThere(const SyncAction &action);
    void adopt(const SyncAction &action);
    // Settles a change on both sides given the server's version `server`
    // (fetched first when it has no data).
    void conflict(const SyncAction &action, const DavItem &server);
    void conflictWith(const SyncAction &action, const DavItem &server);
    // Writes the server's version into the local entry; false (finished)
    // when that did not happen.
    bool placeServerVersion(
        const SyncAction &action, const DavItem &server, const QByteArray &expected, QByteArray *revision);
    void leaveAlone(const SyncAction &action);
    void end();

    template<typename Job, typename Then> void start(Job *job, Then then);

    SyncContext &m_context;
    std::function<void(OrvelJob *)> m_track;
    std::function<void()> m_done;
};

} // namespace Quenor
