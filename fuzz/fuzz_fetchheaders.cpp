// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The "HTTP-Headers" reader of the single item fetch (etag): the fuzz input
// becomes the header lines of the GET answer.
#include "fuzzharness.h"

#include <Quenor/davitemfetchjob.h>

using namespace Quenor;
using namespace Qt::StringLiterals;

QUENOR_FUZZ_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const DavItem item(
        DavUrl(QuenorFuzz::serverUrl(u"/dav/cal/a.ics"_s), CalDav), QString(), QByteArray(), u"\"old\""_s);
    auto *job = new DavItemFetchJob(item);
    QObject::connect(job, &OrvelJob::result, [job] {
        (void)job->item().etag();
        (void)job->item().contentType();
        (void)job->davError().errorText();
    });
    QuenorFuzz::runJob(job, [&input](const QuenorTest::RecordedRequest &) {
        QuenorTest::CannedResponse response;
        response.headers = QuenorFuzz::headersFrom(input);
        response.body = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
        return response;
    });
    return 0;
}
