// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "framework/davrequestfactory_p.h"

#include "dialects/multistatusreader_p.h"
#include "framework/davjobbase_p.h"

#include <Quenor/davjobbase.h>

#include <Orvel/orvelio.h>

#include <QPointer>
#include <QVariant>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {

// Requests run unattended: no cookies, never ask anybody for credentials
// (they travel in the URL).
void addCommonMetaData(OrvelIO::DavJob *request)
{
    // Set as plain metadata on the request, so each create function below has to call this before
    // it hands the request out.
    request->addMetaData(u"cookies"_s, u"none"_s);
    request->addMetaData(u"no-auth-prompt"_s, u"true"_s);
}

} // namespace

// The request starts by itself, so its metadata and property are set here, before the caller gets
// hold of it.
OrvelIO::DavJob *createPropFindRequest(const QUrl &url, const QString &body, const QString &depth)
{
    OrvelIO::DavJob *request = OrvelIO::davPropFind(url, body, depth, OrvelIO::HideProgressInfo);
    addCommonMetaData(request);
    // The depth stays on the request object, where code that later holds just the request can read
    // it back.
    request->setProperty("davDepth", QVariant(depth));
    return request;
}

OrvelIO::DavJob *createReportRequest(const QUrl &url, const QString &body, const QString &depth)
{
    OrvelIO::DavJob *request = OrvelIO::davReport(url, body, depth, OrvelIO::HideProgressInfo);
    addCommonMetaData(request);
    request->setProperty("davDepth", QVariant(depth));
    return request;
}

OrvelIO::DavJob *createPropPatchRequest(const QUrl &url, const QString &body)
{
    OrvelIO::DavJob *request = OrvelIO::davPropPatch(url, body, OrvelIO::HideProgressInfo);
    // RFC 4918, 9.2: the body is XML.
    request->addMetaData(u"customHTTPHeader"_s, u"Content-Type: text/xml"_s);
    addCommonMetaData(request);
    return request;
}

OrvelIO::DavJob *createMkColRequest(const QUrl &url, const QString &body)
{
    OrvelIO::DavJob *request = OrvelIO::davMkCol(url, body, OrvelIO::HideProgressInfo);
    addCommonMetaData(request);
    return request;
}

OrvelIO::DavJob *createMkCalendarRequest(const QUrl &url, const QString &body)
{
    OrvelIO::DavJob *request = OrvelIO::davMkCalendar(url, body, OrvelIO::HideProgressInfo);
    addCommonMetaData(request);
    return request;
}

OrvelIO::DavJob *createPostRequest(const QUrl &url, const QByteArray &body, const QString &contentType)
{
    OrvelIO::DavJob *request = OrvelIO::davPost(url, body, OrvelIO::HideProgressInfo);
    // The type becomes part of a header line as it stands, so it must hold no line break or NUL;
    // DavJobBasePrivate::isSafeHeaderValue() is the test for that.
    request->addMetaData(u"customHTTPHeader"_s, u"Content-Type: "_s + contentType);
    addCommonMetaData(request);
    return request;
}

// Installs a body consumer that hands each chunk to the reader until a bound is passed, then ends
// the request early. The consumer shares ownership of the reader, which therefore lives at least
// as long as the consumer does.
void streamAnswer(
    OrvelIO::DavJob *request, const QObject *owner, const std::shared_ptr<MultistatusReader> &reader)
{
    // The bounds come from the owning job and must be in place before the first chunk. With an
    // owner of another type the reader keeps the bounds it came with.
    if (const auto *job = qobject_cast<const DavJobBase *>(owner)) {
        reader->setMaximumResponses(job->maximumResponses());
        reader->setMaximumDataSize(job->maximumItemSize());
        reader->setKeptBudget(DavJobBasePrivate::keptBudgetOf(job));
    }
    // A guarded pointer, because the queued call below may run after the request is gone.
    QPointer<OrvelIO::DavJob> stoppable(request);
    request->setBodyConsumer(
        [reader, guard = QPointer<const QObject>(owner), stoppable](const QByteArray &chunk) {
            // Chunks can still arrive between passing the bound and the queued kill; they are
            // dropped, as are those that come after the owner is gone.
            if (!guard || reader->isOverBound()) {
                return;
            }
            reader->addData(chunk);
            if (!reader->isOverBound()) {
                return;
            }
            // An answer without end is not read any further. Not from here,
            // inside the transfer layer's read loop: from the event loop.
            QMetaObject::invokeMethod(
                stoppable,
                [stoppable] {
                    // The request may have ended by itself while this call was waiting in the
                    // queue.
                    if (stoppable && !stoppable->isFinished()) {
                        // EmitResult makes the killed request still report its result, so the
                        // owner's result handler runs and can see that the reader is over its
                        // bound.
                        stoppable->kill(OrvelJob::EmitResult);
                    }
                },
                Qt::QueuedConnection);
        });
}

} // namespace Quenor
