// Small helpers shared by the item job tests.
#pragma once

#include "scriptedserver.h"

#include <Quenor/davitem.h>
#include <Quenor/davurl.h>

#include <Orvel/orveljob.h>

#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace ItemJobTest {

using namespace Qt::StringLiterals;

inline const QString user = u"alice"_s;
inline const QString password = u"secret"_s;
// What the transfer layer sends for alice:secret (RFC 7617).
inline const QByteArray basicAuth = "Basic " + QByteArray("alice:secret").toBase64();

// Keeps a job alive after its result so its accessors can be read; the job
// deletes itself otherwise.
template<typename Job> std::unique_ptr<Job> keep(Job *job)
{
    job->setAutoDelete(false);
    return std::unique_ptr<Job>(job);
}

// Starts the job and waits for its one result.
inline bool runJob(OrvelJob *job, int timeoutMs = 15000)
{
    QSignalSpy spy(job, &OrvelJob::result);
    job->start();
    if (spy.count() == 0) {
        spy.wait(timeoutMs);
    }
    return spy.count() == 1;
}

inline QuenorTest::CannedResponse answer(
    int status, const QByteArray &body = QByteArray(), const QuenorTest::HeaderList &headers = {})
{
    QuenorTest::CannedResponse response;
    response.status = status;
    response.body = body;
    response.headers = headers;
    return response;
}

} // namespace ItemJobTest
