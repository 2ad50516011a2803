// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Multiget: the fuzz input is the answer to the calendar-multiget and
// addressbook-multiget REPORTs.
#include "fuzzharness.h"

#include <Quenor/davitemsfetchjob.h>

using namespace Quenor;
using namespace Qt::StringLiterals;

QUENOR_FUZZ_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const QStringList urls = { u"/dav/cal/a.ics"_s, u"/dav/cal/b.ics"_s };
    for (const Protocol protocol : { CalDav, CardDav }) {
        auto *job = new DavItemsFetchJob(DavUrl(QuenorFuzz::serverUrl(u"/dav/cal/"_s), protocol), urls);
        QObject::connect(job, &OrvelJob::result, [job] {
            const QList<DavItem> items = job->items();
            for (const DavItem &item : items) {
                (void)job->item(item.url().toDisplayString()).data();
                (void)item.etag();
            }
            (void)job->davError().errorText();
        });
        QuenorFuzz::runJob(job, [&input](const QuenorTest::RecordedRequest &) {
            return QuenorFuzz::multistatus(input);
        });
    }
    return 0;
}
