// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Item listing: the fuzz input answers every listing REPORT or PROPFIND,
// compared against a cache that already knows some items.
#include "fuzzharness.h"

#include <Quenor/davitemslistjob.h>
#include <Quenor/etagcache.h>

using namespace Quenor;
using namespace Qt::StringLiterals;

QUENOR_FUZZ_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString base
        = QuenorFuzz::serverUrl(u"/dav/cal/"_s).adjusted(QUrl::RemoveUserInfo).toDisplayString();
    for (const Protocol protocol : { CalDav, CardDav, GroupDav }) {
        auto cache = std::make_shared<EtagCache>();
        cache->setEtag(base + u"a.ics"_s, u"\"1\""_s);
        cache->setEtag(base + u"b.ics"_s, u"\"2\""_s);
        cache->markAsChanged(base + u"c.ics"_s);
        auto *job = new DavItemsListJob(DavUrl(QuenorFuzz::serverUrl(u"/dav/cal/"_s), protocol), cache);
        QObject::connect(job, &OrvelJob::result, [job] {
            const QList<DavItem> items = job->items();
            for (const DavItem &item : items) {
                (void)item.url().toDisplayString();
                (void)item.etag();
                (void)item.contentType();
            }
            (void)job->changedItems();
            (void)job->deletedItems();
            (void)job->davError().errorText();
        });
        QuenorFuzz::runJob(job, [&input](const QuenorTest::RecordedRequest &) {
            return QuenorFuzz::multistatus(input);
        });
    }
    return 0;
}
