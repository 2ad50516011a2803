// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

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

// How Xandikos refuses a PUT whose UID another item of the collection has
// (RFC 4791, 5.3.2.1): 207 with the precondition inside.
inline const QByteArray uidConflictMultistatus
    = "<?xml version='1.0' encoding='utf-8'?>\n"
      "<ns0:multistatus xmlns:ns0=\"DAV:\" "
      "xmlns:ns1=\"urn:ietf:params:xml:ns:caldav\"><ns0:response>"
      "<ns0:href>/cal/other.ics</ns0:href>"
      "<ns0:status>HTTP/1.1 412 Precondition Failed</ns0:status>"
      "<ns0:error><ns1:no-uid-conflict /></ns0:error>"
      "<ns0:responsedescription>UID already in use."
      "</ns0:responsedescription></ns0:response></ns0:multistatus>";

// Other 207 answers to a PUT: the refusal's status and the fallback text,
// an answer that is no multistatus, a response that reports no failure.
inline void addMultistatusPutRows()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("responseCode");
    QTest::addColumn<QString>("said");
    // No etag failed: 409, so the caller sees no conflict.
    QTest::newRow("UID in use") << uidConflictMultistatus << 409 << u"UID already in use."_s;
    QTest::newRow("403 without description")
        << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/cal/x.ics</d:href>"
                      "<d:status>HTTP/1.1 403 Forbidden</d:status></d:response></d:multistatus>")
        << 403 << u"multistatus instead of storing"_s;
    QTest::newRow("not XML") << QByteArray("UID already in use.") << 207 << u"multistatus instead"_s;
    QTest::newRow("success inside") << QByteArray(
        "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/cal/x.ics</d:href>"
        "<d:status>HTTP/1.1 201 Created</d:status><d:responsedescription>stored"
        "</d:responsedescription></d:response></d:multistatus>")
                                    << 207 << u"stored"_s;
}

// ETag headers of a successful PUT's answer, for the jobs that may take the
// etag from it: whether they do, and so leave out the fetch.
inline void addEtagFromAnswerRows()
{
    QTest::addColumn<bool>("take");
    QTest::addColumn<QByteArray>("etag"); // empty: no ETag header
    QTest::addColumn<bool>("taken");
    QTest::newRow("strong") << true << QByteArray("\"a1\"") << true;
    QTest::newRow("strong, empty opaque tag") << true << QByteArray("\"\"") << true;
    QTest::newRow("weak") << true << QByteArray("W/\"a1\"") << false;
    QTest::newRow("none") << true << QByteArray() << false;
    QTest::newRow("unquoted") << true << QByteArray("a1") << false;
    QTest::newRow("quote inside") << true << QByteArray("\"a\"1\"") << false;
    QTest::newRow("space inside") << true << QByteArray("\"a 1\"") << false;
    // Off: the fetch happens as it always did, whatever the answer says.
    QTest::newRow("off, strong") << false << QByteArray("\"a1\"") << false;
}

} // namespace ItemJobTest
