// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The "HTTP-Headers" reader of item modification (Location) and of its etag
// or conflict fetch: the first byte picks the PUT status, the rest becomes
// the header lines of every answer.
#include "fuzzharness.h"

#include <Quenor/davitemmodifyjob.h>

using namespace Quenor;
using namespace Qt::StringLiterals;

QUENOR_FUZZ_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    static const int statuses[] = { 204, 201, 200, 412, 301, 307, 500, 404 };
    const int putStatus = statuses[data[0] % std::size(statuses)];
    const QByteArray input(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);
    const DavItem item(DavUrl(QuenorFuzz::serverUrl(u"/dav/cal/a.ics"_s), CalDav), u"text/calendar"_s,
        "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", u"\"1\""_s);
    auto *job = new DavItemModifyJob(item);
    QObject::connect(job, &OrvelJob::result, [job] {
        (void)job->item().url().toDisplayString();
        (void)job->item().etag();
        (void)job->freshItem().data();
        (void)job->freshResponseCode();
        (void)job->davError().errorText();
    });
    QuenorFuzz::runJob(job, [&input, putStatus](const QuenorTest::RecordedRequest &request) {
        QuenorTest::CannedResponse response;
        response.headers = QuenorFuzz::headersFrom(input);
        if (request.method == "PUT") {
            response.status = putStatus;
        } else {
            response.body = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
        }
        return response;
    });
    return 0;
}
