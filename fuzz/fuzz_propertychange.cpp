// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Collection property changes: the fuzz input is the answer to the PROPPATCH.
#include "fuzzharness.h"

#include <Quenor/davcollectionmodifyjob.h>

using namespace Quenor;
using namespace Qt::StringLiterals;

QUENOR_FUZZ_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    auto *job = new DavCollectionModifyJob(DavUrl(QuenorFuzz::serverUrl(u"/dav/cal/"_s), CalDav));
    job->setProperty(u"displayname"_s, u"Work"_s, u"DAV:"_s);
    job->removeProperty(u"calendar-color"_s, u"http://apple.com/ns/ical/"_s);
    QObject::connect(job, &OrvelJob::result, [job] {
        (void)job->errorText();
        (void)job->davError().errorText();
    });
    QuenorFuzz::runJob(job, [&input](const QuenorTest::RecordedRequest &) {
        return QuenorFuzz::multistatus(input);
    });
    return 0;
}
