// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Sync-collection: the fuzz input is the answer to the REPORT, read by the
// streaming multistatus reader; a truncated answer asks again with the
// same input, and the job must see that no progress is made.
#include "fuzzharness.h"

#include <Quenor/davsynccollectionjob.h>

using namespace Quenor;
using namespace Qt::StringLiterals;

QUENOR_FUZZ_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const Protocol protocol : { CalDav, CardDav }) {
        auto *job = new DavSyncCollectionJob(DavUrl(QuenorFuzz::serverUrl(u"/dav/cal/"_s), protocol), u"t"_s);
        job->setFetchData(protocol == CalDav);
        QObject::connect(job, &OrvelJob::result, [job] {
            const QList<DavItem> items = job->changedItems();
            for (const DavItem &item : items) {
                (void)item.data();
                (void)item.etag();
            }
            (void)job->removedItems();
            (void)job->syncToken();
            (void)job->davError().errorText();
        });
        QuenorFuzz::runJob(job, [&input](const QuenorTest::RecordedRequest &) {
            return QuenorFuzz::multistatus(input);
        });
    }
    return 0;
}
