// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Principal search: the fuzz input answers the principal-collection PROPFIND
// and every search REPORT sent to the collections it names.
#include "fuzzharness.h"

#include <Quenor/davprincipalsearchjob.h>

using namespace Quenor;
using namespace Qt::StringLiterals;

QUENOR_FUZZ_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    auto *job = new DavPrincipalSearchJob(
        DavUrl(QuenorFuzz::serverUrl(u"/dav/"_s), CalDav), DavPrincipalSearchJob::DisplayName, u"Al"_s);
    job->fetchProperty(u"displayname"_s);
    job->fetchProperty(u"calendar-user-address-set"_s, u"urn:ietf:params:xml:ns:caldav"_s);
    job->fetchProperty(u"href"_s, u"DAV:"_s);
    QObject::connect(job, &OrvelJob::result, [job] {
        const auto results = job->results();
        for (const auto &property : results) {
            (void)property.value.size();
        }
        (void)job->davError().errorText();
    });
    QuenorFuzz::runJob(job, [&input](const QuenorTest::RecordedRequest &) {
        return QuenorFuzz::multistatus(input);
    });
    return 0;
}
