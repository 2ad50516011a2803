// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "benchcase.h"

#include "heapusage.h"
#include "lowerbound.h"
#include "multistatusbodies.h"
#include "resourceusage.h"

#include <Quenor/davcollectionsfetchjob.h>
#include <Quenor/davitemsfetchjob.h>
#include <Quenor/davitemslistjob.h>
#include <Quenor/davitemsqueryjob.h>
#include <Quenor/davsynccollectionjob.h>
#include <Quenor/etagcache.h>

#include <Orvel/orvelio.h>

#include <QCoreApplication>
#include <QEventLoop>

using namespace Qt::StringLiterals;

namespace QuenorBench {

namespace {

// Runs one benchmark case inside the current process and turns its figures into a JSON object.
// runCase() makes a warm-up request if asked, then picks a runner by kind. The runner prepares its
// input, calls start() on the shared Measure, starts its job and blocks in a local event loop
// until the result handler has called stop() and stored the item count. The in-memory kinds parse
// a generated body directly, with no event loop. Work placed before start() or after stop() stays
// out of the times. An error travels in the result object rather than ending the process.
struct Measure
{
    Usage before;
    Usage after;
    qint64 rssBefore = 0;
    qint64 rssFileBefore = 0;
    qint64 rssAnonBefore = 0;
    qint64 heapBefore = 0;
    qsizetype items = 0;
    qsizetype bytes = 0;
    QString error;
    bool warm = false;
    // Stays true for a cold case, which never tries the reset; false means a warm case could not
    // start its peak over, and runCase() then reports an error.
    bool peakReset = true;

    // Needs `warm` to be set already. The order matters: the peak is reset before the resident
    // sizes are read, the heap peak before the heap in use, and the clocks come last so that none
    // of this bookkeeping is timed.
    void start()
    {
        peakReset = !warm || resetPeakRss();
        rssBefore = currentRssKiB();
        rssFileBefore = currentRssFileKiB();
        rssAnonBefore = currentRssAnonKiB();
        resetHeapPeak();
        heapBefore = heapInUseBytes();
        before = now();
    }
    void stop() { after = now(); }
};

// Adds the fixed path, user name and password to the server's address. runDiscover() and warmUp()
// start from it too and replace just the path.
QUrl collectionUrl(const QUrl &server)
{
    QUrl url = server;
    url.setPath(collectionPath());
    url.setUserName(u"alice"_s);
    url.setPassword(u"secret"_s);
    return url;
}

// Runs the event loop until `job` reports its result.
void waitFor(OrvelJob *job)
{
    QEventLoop loop;
    // The runners connect their own handlers before calling this, and Qt calls slots in connection
    // order, so the Measure is filled in before the loop quits. The job must not report its result
    // inside start(), or this connection would come too late and the loop would never end.
    QObject::connect(job, &OrvelJob::result, &loop, &QEventLoop::quit);
    loop.exec();
}

// Times one listing job with a new, empty etag cache. The handler copies what is needed out of the
// job, so nothing after waitFor() touches it. `count` only serves to check the answer: a short or
// long listing becomes an error unless the job already reported one.
void runList(int count, const QUrl &server, Measure &m)
{
    const Quenor::DavUrl collection(collectionUrl(server), Quenor::CalDav);
    auto cache = std::make_shared<Quenor::EtagCache>();
    auto *job = new Quenor::DavItemsListJob(collection, cache);
    QObject::connect(job, &OrvelJob::result, job, [&m, job] {
        m.stop();
        m.items = job->items().size();
        m.error = job->error() ? job->errorText() : QString();
    });
    m.start();
    job->start();
    waitFor(job);
    if (m.error.isEmpty() && m.items != count) {
        m.error = u"listed %1 items, expected %2"_s.arg(m.items).arg(count);
    }
}

// Times one multiget job. The list of item addresses is built before start(), so making `count`
// strings costs no measured time, though it is part of the heap counted as in use before.
void runFetch(int count, const QUrl &server, Measure &m)
{
    const Quenor::DavUrl collection(collectionUrl(server), Quenor::CalDav);
    QStringList urls;
    const QStringList paths = itemPaths(count);
    urls.reserve(count);
    for (const QString &path : paths) {
        // Built from the bare server address, without the user name and password that the
        // collection's address carries.
        QUrl url = server;
        url.setPath(path);
        urls.append(url.toString());
    }
    auto *job = new Quenor::DavItemsFetchJob(collection, urls);
    QObject::connect(job, &OrvelJob::result, job, [&m, job] {
        m.stop();
        const QList<Quenor::DavItem> items = job->items();
        m.items = items.size();
        m.error = job->error() ? job->errorText() : QString();
    });
    m.start();
    job->start();
    waitFor(job);
    if (m.error.isEmpty() && m.items != count) {
        m.error = u"fetched %1 items, expected %2"_s.arg(m.items).arg(count);
    }
}

// DavSyncCollectionJob from an empty token with data, or DavItemsQueryJob
// with data: one answer shaped like the multiget's.
void runSyncOrQuery(bool sync, int count, const QUrl &server, Measure &m)
{
    const Quenor::DavUrl collection(collectionUrl(server), Quenor::CalDav);
    Quenor::DavJobBase *job = nullptr;
    if (sync) {
        auto *syncJob = new Quenor::DavSyncCollectionJob(collection, QString());
        syncJob->setFetchData(true);
        // The item list has a different accessor in each job class, so each branch connects a
        // handler with the concrete type. The error is common to both and is read through the base
        // pointer below.
        QObject::connect(syncJob, &OrvelJob::result, syncJob, [&m, syncJob] {
            m.stop();
            m.items = syncJob->changedItems().size();
        });
        job = syncJob;
    } else {
        auto *queryJob = new Quenor::DavItemsQueryJob(collection);
        QObject::connect(queryJob, &OrvelJob::result, queryJob, [&m, queryJob] {
            m.stop();
            m.items = queryJob->items().size();
        });
        job = queryJob;
    }
    // Connected after the handler that calls stop(), so it runs second and reading the error text
    // is not timed.
    QObject::connect(job, &OrvelJob::result, job, [&m, job] {
        m.error = job->error() ? job->errorText() : QString();
    });
    m.start();
    job->start();
    waitFor(job);
    if (m.error.isEmpty() && m.items != count) {
        m.error = u"got %1 items, expected %2"_s.arg(m.items).arg(count);
    }
}

// DavCollectionsFetchJob on a GroupDAV folder listing `count` collections.
void runDiscover(int count, const QUrl &server, Measure &m)
{
    QUrl url = collectionUrl(server);
    url.setPath(u"/dav/groups/"_s);
    auto *job = new Quenor::DavCollectionsFetchJob(Quenor::DavUrl(url, Quenor::GroupDav));
    QObject::connect(job, &OrvelJob::result, job, [&m, job] {
        m.stop();
        m.items = job->collections().size();
        m.error = job->error() ? job->errorText() : QString();
    });
    m.start();
    job->start();
    waitFor(job);
    if (m.error.isEmpty() && m.items != count) {
        m.error = u"found %1 collections, expected %2"_s.arg(m.items).arg(count);
    }
}

// The listing's three REPORTs, or the multiget, through the transfer layer
// alone: what the wire and the HTTP stack cost without any parsing.
void runWire(bool listing, int count, const QUrl &server, Measure &m)
{
    const QUrl url = collectionUrl(server);
    QStringList bodies;
    if (listing) {
        for (const char *component : { "VEVENT", "VTODO", "VJOURNAL" }) {
            bodies.append(u"<?xml version=\"1.0\"?><C:calendar-query xmlns:D=\"DAV:\" "
                          "xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop><D:getetag/><D:resourcetype/>"
                          "</D:prop><C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"%1\"/>"
                          "</C:comp-filter></C:filter></C:calendar-query>"_s.arg(QLatin1String(component)));
        }
    } else {
        bodies.append(QString::fromUtf8(multigetRequest(count)));
    }
    QEventLoop loop;
    int outstanding = 0;
    // The bodies are complete by now, so generating a large multiget request is not measured.
    m.start();
    for (const QString &body : std::as_const(bodies)) {
        OrvelIO::DavJob *request = OrvelIO::davReport(url, body, listing ? u"1"_s : u"0"_s);
        request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
        // The loop below is not running yet while the requests are sent, so a listing counts up to
        // 3 before the results bring it back to 0. The last result stops the clock, whichever
        // request it belongs to.
        ++outstanding;
        QObject::connect(request, &OrvelJob::result, &loop, [&](OrvelJob *job) {
            const auto *dav = static_cast<OrvelIO::DavJob *>(job);
            // Adds up over all requests: for a listing, the sizes of all three answers.
            m.bytes += dav->responseData().size();
            if (dav->error()) {
                m.error = dav->errorText();
            }
            if (--outstanding == 0) {
                m.stop();
                loop.quit();
            }
        });
    }
    // Returns only because both branches above append at least one body; with none, no result
    // would arrive to quit it.
    loop.exec();
    m.items = count;
}

// One PROPFIND through the transfer layer, answered with an empty
// multistatus, on the connection the job will then use.
QString warmUp(const QUrl &server)
{
    QUrl url = collectionUrl(server);
    url.setPath(warmUpPath());
    OrvelIO::DavJob *request = OrvelIO::davPropFind(url,
        u"<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/></D:prop></D:propfind>"_s,
        u"0"_s);
    QString error;
    QObject::connect(request, &OrvelJob::result, request, [&error, request] {
        if (request->error()) {
            error = u"warm-up request failed: "_s + request->errorText();
        }
    });
    waitFor(request);
    return error;
}

} // namespace

// Shared with the driver, which matches the request by this path to give it its own answer.
QString warmUpPath()
{
    return u"/bench-warm-up/"_s;
}

QJsonObject runCase(const QString &kind, int count, const QUrl &server, bool warm)
{
    Measure m;
    m.warm = warm;
    if (warm) {
        m.error = warmUp(server);
    }
    // After a failed warm-up start() is never called, so the "before" sizes stay 0 and the growth
    // figures below are no real growth; the error in the result marks them.
    if (!m.error.isEmpty()) {
        // Nothing measured.
    } else if (kind == "list"_L1) {
        // The answer's size is filled in by the driver: building the body
        // here would add to this process's peak.
        runList(count, server, m);
    } else if (kind == "fetch"_L1) {
        runFetch(count, server, m);
    } else if (kind == "sync"_L1 || kind == "query"_L1) {
        runSyncOrQuery(kind == "sync"_L1, count, server, m);
    } else if (kind == "discover"_L1) {
        runDiscover(count, server, m);
    } else if (kind.startsWith("wire-"_L1)) {
        // One request whatever its body: the server's answer is canned.
        runWire(kind == "wire-list"_L1, kind == "wire-fetch"_L1 ? count : 0, server, m);
        // Set here because runWire() gets 0 for every kind but wire-fetch, and without parsing
        // there is no item count to check.
        m.items = count;
    } else if (kind.startsWith("dom-"_L1) || kind.startsWith("stream-"_L1)) {
        // The part after the dash names the answer: for "dom-list" the dash is at 3, so mid(4)
        // gives "list". The body is built before start(), so it is untimed and already counted in
        // the heap before the parse.
        const QByteArray body = answerBody(kind.mid(kind.indexOf(u'-') + 1), count);
        m.bytes = body.size();
        if (kind.startsWith("dom-"_L1)) {
            m.start();
            m.items = domParse(body);
            m.stop();
        } else {
            m.start();
            m.items = streamParse(body).size();
            m.stop();
        }
        if (m.items != count) {
            m.error = u"parsed %1 responses, expected %2"_s.arg(m.items).arg(count);
        }
    } else {
        m.error = u"unknown case "_s + kind;
    }

    // An earlier error is kept, as it says more about why the case is useless.
    if (!m.peakReset && m.error.isEmpty()) {
        m.error = u"cannot reset the peak resident set (/proc/self/clear_refs)"_s;
    }

    // Before the result object adds its own.
    const qint64 heapPeak = heapPeakBytes();
    const qint64 heapAtEnd = heapInUseBytes();
    QJsonObject result;
    result[u"kind"_s] = kind;
    result[u"count"_s] = count;
    result[u"warm"_s] = warm;
    // Nanoseconds to milliseconds, so 2,500,000 gives 2.5; the CPU time below is in microseconds
    // and is divided by 1e3.
    result[u"wallMs"_s] = double(m.after.wallNs - m.before.wallNs) / 1e6;
    result[u"cpuMs"_s] = double(m.after.cpuUs - m.before.cpuUs) / 1e3;
    result[u"peakRssKiB"_s] = peakRssKiB();
    result[u"rssBeforeKiB"_s] = m.rssBefore;
    // Where the resident set grew, file pages (code of libraries used for
    // the first time) or anonymous memory, at the end of the case.
    result[u"rssFileGrowthKiB"_s] = currentRssFileKiB() - m.rssFileBefore;
    result[u"rssAnonGrowthKiB"_s] = currentRssAnonKiB() - m.rssAnonBefore;
    // The heap's own peak over what was in use before the job, and what the
    // job left in use at the end (its result, caches the network stack keeps).
    if (heapCounted()) {
        // Left out entirely where the heap is not counted; the driver reads a missing key as -1
        // and prints "-".
        result[u"heapBeforeBytes"_s] = m.heapBefore;
        result[u"heapPeakGrowthBytes"_s] = heapPeak - m.heapBefore;
        result[u"heapEndGrowthBytes"_s] = heapAtEnd - m.heapBefore;
    }
    result[u"items"_s] = qint64(m.items);
    result[u"bytes"_s] = qint64(m.bytes);
    // The key exists only on failure, and the driver tests for its presence, not for its text.
    if (!m.error.isEmpty()) {
        result[u"error"_s] = m.error;
    }
    return result;
}

} // namespace QuenorBench
