// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Collection discovery: the fuzz input answers every request, the home-set
// PROPFIND as well as the listing of each home set it names, in all three
// dialects.
#include "fuzzharness.h"

#include <Quenor/davcollectionsfetchjob.h>

using namespace Quenor;
using namespace Qt::StringLiterals;

QUENOR_FUZZ_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const Protocol protocol : { CalDav, CardDav, GroupDav }) {
        auto *job = new DavCollectionsFetchJob(DavUrl(QuenorFuzz::serverUrl(u"/dav/"_s), protocol));
        QObject::connect(job, &DavCollectionsFetchJob::collectionDiscovered,
            [](Protocol, const QString &collectionUrl, const QString &configuredUrl) {
                (void)collectionUrl.size();
                (void)configuredUrl.size();
            });
        QObject::connect(job, &OrvelJob::result, [job] {
            const QList<DavCollection> collections = job->collections();
            for (const DavCollection &collection : collections) {
                (void)collection.url().toDisplayString();
                (void)collection.displayName();
                (void)collection.CTag();
                (void)collection.color().name();
                (void)collection.contentTypes();
                (void)collection.privileges();
            }
            (void)job->davError().errorText();
        });
        QuenorFuzz::runJob(job, [&input](const QuenorTest::RecordedRequest &) {
            return QuenorFuzz::multistatus(input);
        });
    }
    return 0;
}
