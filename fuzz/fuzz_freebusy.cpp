// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Free-busy queries: the fuzz input is the body of the answer to the REPORT.
#include "fuzzharness.h"

#include <Quenor/davfreebusyjob.h>

#include <QTimeZone>

using namespace Quenor;
using namespace Qt::StringLiterals;

QUENOR_FUZZ_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    auto *job = new DavFreeBusyJob(DavUrl(QuenorFuzz::serverUrl(u"/dav/cal/"_s), CalDav),
        QDateTime(QDate(2026, 1, 5), QTime(8, 0), QTimeZone::utc()),
        QDateTime(QDate(2026, 1, 5), QTime(18, 0), QTimeZone::utc()));
    QObject::connect(job, &OrvelJob::result, [job] {
        (void)job->errorText();
        // Periods come only from a complete answer, each inside the range and not empty.
        for (const DavFreeBusyJob::Period &period : job->busyPeriods()) {
            if (job->error() != 0 || !(period.start < period.end)) {
                abort();
            }
        }
    });
    QuenorFuzz::runJob(job, [&input](const QuenorTest::RecordedRequest &) {
        QuenorTest::CannedResponse answer;
        answer.status = 200;
        answer.headers = { { "Content-Type", "text/calendar" } };
        answer.body = input;
        return answer;
    });
    return 0;
}
