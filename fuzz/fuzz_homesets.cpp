// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The home-set reader: the fuzz input is the multistatus answer to every
// PROPFIND, also to those that follow a principal it names.
#include "fuzzharness.h"

#include <Quenor/davprincipalhomesetsfetchjob.h>

using namespace Quenor;
using namespace Qt::StringLiterals;

QUENOR_FUZZ_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const Protocol protocol : { CalDav, CardDav }) {
        auto *job = new DavPrincipalHomeSetsFetchJob(DavUrl(QuenorFuzz::serverUrl(u"/dav/"_s), protocol));
        QObject::connect(job, &OrvelJob::result, [job] {
            (void)job->homeSets();
            (void)job->davError().errorText();
        });
        QuenorFuzz::runJob(job, [&input](const QuenorTest::RecordedRequest &) {
            return QuenorFuzz::multistatus(input);
        });
    }
    return 0;
}
