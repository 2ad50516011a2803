// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/davcollection.h>
#include <Quenor/davurl.h>
#include <Quenor/enums.h>
#include <Quenor/quenor_export.h>

#include <Orvel/orvelcompositejob.h>

#include <QList>
#include <QString>

#include <memory>

namespace Quenor {

class DavCollectionsMultiFetchJobPrivate;

/*
 * Collection discovery below several configured URLs side by side. The
 * result holds the concatenated lists of the discoveries that succeeded; the
 * first failure gives the job's error.
 */
class QUENOR_EXPORT DavCollectionsMultiFetchJob : public OrvelCompositeJob
{
    Q_OBJECT
public:
    // Discovers the collections below each of `urls`. The job deletes itself after emitting result();
    // `parent` may own it until then.
    explicit DavCollectionsMultiFetchJob(const QList<DavUrl> &urls, QObject *parent = nullptr);
    ~DavCollectionsMultiFetchJob() override;

    // Sends the first request once control returns to the event loop, if it was not sent yet;
    // the outcome arrives with result().
    void start() override;

    // The collections of every discovery that succeeded, in the order of `urls`.
    QList<DavCollection> collections() const;

Q_SIGNALS:
    // Each discovery's announcement, passed on as it comes.
    void collectionDiscovered(
        Quenor::Protocol protocol, const QString &collectionUrl, const QString &configuredUrl);

protected Q_SLOTS:
    // Collects one discovery's outcome.
    void slotResult(OrvelJob *job) override;

private:
    std::unique_ptr<DavCollectionsMultiFetchJobPrivate> const d;
};

} // namespace Quenor
