// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include <Quenor/davitemsfetchjob.h>
#include <Quenor/davsynccollectionjob.h>

#include "dialects/davnamespaces_p.h"
#include "dialects/davprotocolbase_p.h"
#include "dialects/multistatusreader_p.h"
#include "dialects/xmlanswerparser_p.h"
#include "dialects/xmlhelpers_p.h"
#include "framework/davjobbase_p.h"
#include "framework/davprotocolregistry_p.h"
#include "framework/davrequestfactory_p.h"
#include "jobs/davitemchanges_p.h"
#include "jobs/davurlresolution_p.h"
#include "values/davlogging_p.h"

#include <Orvel/orvelio.h>

#include <QDomDocument>

#include <memory>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {

// Whether an error body names this DAV precondition (RFC 4918, 16).
bool namesPrecondition(const QByteArray &body, QLatin1String name)
{
    QDomDocument document;
    // A body that is no XML, such as an HTML error page or nothing at all, names no precondition.
    if (!parseXmlAnswer(body, document)) {
        return false;
    }
    const QDomElement root = document.documentElement();
    return root.namespaceURI() == DavNs::uri && root.localName() == DavNs::error
        && !firstChildNS(root, DavNs::uri, name).isNull();
}

// The collection's own URL in the form used for comparing hrefs.
QString collectionKey(const QUrl &url)
{
    // User info is dropped and a slash added, so "/work" and "/work/" give the same key however
    // the caller wrote the collection.
    QString key = url.adjusted(QUrl::RemoveUserInfo).toDisplayString();
    if (!key.endsWith(u'/')) {
        key.append(u'/');
    }
    return key;
}

} // namespace

// Syncs a collection in rounds. sendRequest() sends a REPORT, readResponse() sorts each response
// into `changes`, and requestFinished() either starts the next round with the new token or goes on
// to fetchMissingData(), which ends the job. On every failure the changes and the token are
// cleared before the result is emitted, so a caller cannot store a token for changes it never
// received. New error paths must keep to this.
class DavSyncCollectionJobPrivate : public DavJobBasePrivate
{
public:
    void sendRequest();
    void readResponse(const DavResponseRead &response, const QUrl &baseUrl, const HrefResolver &hrefs);
    void requestFinished(OrvelIO::DavJob *request, MultistatusReader &reader);
    void failWith(ErrorNumber number, int responseCode, const OrvelIO::DavJob *request);
    void fetchMissingData();

    DavUrl url;
    // The token to send next: the caller's at first, then the one from each truncated answer, and
    // at the end the one that syncToken() hands out.
    QString token;
    bool fetchData = false;
    const DavMultigetProtocol *dialect = nullptr;
    // Grows over all rounds and is cleared only on failure.
    DavItemChanges changes;
    QString ownKey;
    // Belongs to the current round: set by readResponse(), judged by requestFinished().
    bool truncated = false;
    // Counts the REPORTs plus one for the job that fetches missing data, while `rounds` counts the
    // REPORTs alone.
    int requests = 0;
    int rounds = 0; // sync-collection REPORTs sent
    // More rounds than any server needs; ends a server that never finishes.
    int maximumRounds = 100;

    Q_DECLARE_PUBLIC(DavSyncCollectionJob)
};

void DavSyncCollectionJobPrivate::sendRequest()
{
    Q_Q(DavSyncCollectionJob);
    ++requests;
    ++rounds;
    // Left over from the round before, the flag would make a complete answer look cut short and
    // send yet another request.
    truncated = false;
    const QString body = dialect->syncCollectionBuilder(token, fetchData)->buildDocument().toString(1);
    // RFC 6578, 3.2: Depth 0; sync-level says how deep.
    OrvelIO::DavJob *request = track(createReportRequest(url.url(), body, u"0"_s));
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);

    const QUrl baseUrl = url.url().adjusted(QUrl::RemoveUserInfo);
    const HrefResolver hrefs(baseUrl, url.url(), HrefResolver::WithCredentialsOf);
    // Shared because it is needed after this function returns: it takes in the answer as it
    // arrives and is still read when the result comes.
    auto reader
        = std::make_shared<MultistatusReader>([this, baseUrl, hrefs](const DavResponseRead &response) {
              readResponse(response, baseUrl, hrefs);
          });
    if (fetchData) {
        reader->setDataProperty(dialect->dataNamespace(), dialect->dataElementName());
    }
    streamAnswer(request, q, reader);
    QObject::connect(request, &OrvelJob::result, q, [this, reader](OrvelJob *job) {
        requestFinished(qobject_cast<OrvelIO::DavJob *>(job), *reader);
    });
    // Now rather than from the event loop, where it would wait behind the
    // data of answers already arriving.
    request->start();
}

// Works on one response before the answer as a whole has been judged, so what it adds may still be
// thrown away by requestFinished().
void DavSyncCollectionJobPrivate::readResponse(
    const DavResponseRead &response, const QUrl &baseUrl, const HrefResolver &hrefs)
{
    const int status = response.statusCode();
    // RFC 6578, 3.6: the collection itself with 507, more changes to come.
    if (status == 507) {
        truncated = true;
        return;
    }
    // Without user info, to match the form that collectionKey() gave `ownKey`.
    const QUrl location = resolveDavReference(baseUrl, response.href).adjusted(QUrl::RemoveUserInfo);
    QString key = location.toDisplayString();
    // Kept with the item: without the room QUrl's rendering leaves.
    key.squeeze();
    // An empty href would resolve to the base URL, and the collection may list itself with or
    // without its final slash; none of these is a member.
    if (response.href.trimmed().isEmpty() || key == ownKey || key + u'/' == ownKey) {
        return;
    }
    // RFC 6578, 3.5: a removed member has a 404 status and no propstat.
    if (status == 404) {
        // Recorded under the same form of key as a changed item.
        changes.addRemoval(key);
        return;
    }
    // Without a successful propstat there is neither an etag nor data to keep, so the member is
    // passed over.
    const DavPropstatRead *propstat = response.lastSuccessfulPropstat();
    if (!propstat) {
        return;
    }
    if (propstat->isCollection) {
        return;
    }
    // The same URL as withCredentialsOf(location, url.url()), kept as the
    // answer's origin and the href's path rather than a QUrl of its own.
    const DavUrl itemUrl = hrefs.resolveDavUrl(response.href, url.protocol());
    // The data is empty when it was not asked for or the server left it out; fetchMissingData()
    // goes by that.
    changes.addItem(key, DavItem(itemUrl, QString(), propstat->dataBytes(), propstat->etag));
}

void DavSyncCollectionJobPrivate::failWith(
    ErrorNumber number, int responseCode, const OrvelIO::DavJob *request)
{
    // Cleared before emitResult(), since whoever receives the result may read the items and the
    // token at once.
    changes.clear();
    token.clear();
    recordTransferFailure(number, responseCode, request);
    emitResult();
}

void DavSyncCollectionJobPrivate::requestFinished(OrvelIO::DavJob *request, MultistatusReader &reader)
{
    const int responseCode = responseCodeOf(request);
    // Comes first because an answer cut off for its length has its own error, which the general
    // failure branch would hide.
    if (recordAnswerTooLong(request, reader, responseCode)) {
        changes.clear();
        token.clear();
        emitResult();
        return;
    }
    if (isFailedRequest(request, responseCode)) {
        const QByteArray body = request ? request->responseData() : QByteArray();
        // RFC 6578, 3.2: 403 or 409 with DAV:valid-sync-token.
        if ((responseCode == 403 || responseCode == 409) && namesPrecondition(body, DavNs::validSyncToken)) {
            // A case of its own, as there is a way on: RFC 6578 lets the client begin again with
            // an empty token.
            failWith(ErrSyncTokenInvalid, responseCode, request);
        } else if (request && request->error() == 0
            && (responseCode == 403 || responseCode == 405 || responseCode == 501
                || (responseCode == 400 && namesPrecondition(body, DavNs::supportedReport)))) {
            // The transfer itself worked and the server turned the REPORT down. A 400 counts only
            // if the body names supported-report, as it may otherwise mean any malformed request.
            failWith(ErrSyncNotSupported, responseCode, request);
        } else {
            // What is left, such as a 404, a 500 or a broken connection, says nothing about
            // support for sync.
            failWith(ErrRequest, responseCode, request);
        }
        return;
    }
    if (!finishMultistatus(request, reader)) {
        qCDebug(QUENOR_LOG) << "sync-collection answer unreadable:" << url.toDisplayString()
                            << reader.failureText();
        changes.clear();
        token.clear();
        recordUnreadableAnswer(responseCode, reader);
        emitResult();
        return;
    }
    const QString newToken = reader.syncToken().trimmed();
    // A multistatus without a token is no sync-collection answer.
    if (newToken.isEmpty()) {
        failWith(ErrSyncNotSupported, responseCode, request);
        return;
    }
    if (truncated) {
        // The same token would bring the same answer again. The first round passes even with an
        // empty token, since `newToken` is known to be non-empty here.
        if (newToken == token) {
            qCDebug(QUENOR_LOG) << "sync-collection makes no progress:" << url.toDisplayString();
            failWith(ErrItemList, responseCode, request);
            return;
        }
        // Tested only after a truncated answer: with a maximum of 3, a third answer that is
        // complete still succeeds, while a third truncated one ends the job.
        if (maximumRounds > 0 && rounds >= maximumRounds) {
            qCDebug(QUENOR_LOG) << "sync-collection still truncated after" << rounds
                                << "rounds:" << url.toDisplayString();
            changes.clear();
            token.clear();
            setLatestResponseCode(responseCode);
            setError(ErrSyncTooManyRounds);
            setInternalErrorText(QString::number(rounds));
            setJobErrorCode(0);
            setErrorTextFromDavError();
            emitResult();
            return;
        }
        // Must be stored before sendRequest(), which builds the body from it. The changes gathered
        // so far are kept.
        token = newToken;
        sendRequest();
        return;
    }
    token = newToken;
    fetchMissingData();
}

// Ends the job in every case, at once if nothing is missing and otherwise when the fetch is done.
// Only empty data counts as missing, so what the REPORT delivered is not loaded twice.
void DavSyncCollectionJobPrivate::fetchMissingData()
{
    Q_Q(DavSyncCollectionJob);
    QStringList missing;
    if (fetchData) {
        // Some servers (Xandikos) answer calendar-data here with 404.
        const QList<DavItem> changed = changes.items();
        for (const DavItem &item : changed) {
            if (item.data().isEmpty()) {
                missing.append(item.url().url().toString());
            }
        }
    }
    if (missing.isEmpty()) {
        emitResult();
        return;
    }
    ++requests;
    auto *fetch = track(new DavItemsFetchJob(url, missing, q));
    // Hands this job's bounds to the inner job before it starts.
    passBoundsTo(fetch);
    QObject::connect(fetch, &OrvelJob::result, q, [this, fetch] {
        // One failed fetch fails the whole sync. With the new token kept, the next sync would
        // start after these changes and their data would never be asked for again.
        if (fetch->error()) {
            changes.clear();
            token.clear();
            setDavError(fetch->davError());
            setErrorTextFromDavError();
            emitResult();
            return;
        }
        const QList<DavItem> fetched = fetch->items();
        // An item that the fetch does not return stays among the changes with empty data.
        for (const DavItem &item : fetched) {
            changes.addItem(item.url().toDisplayString(), item);
        }
        emitResult();
    });
    fetch->start();
}

// An empty token asks for a first sync, which reports all members as changed (RFC 6578, 3.4).
DavSyncCollectionJob::DavSyncCollectionJob(
    const DavUrl &collectionUrl, const QString &syncToken, QObject *parent)
    : DavJobBase(new DavSyncCollectionJobPrivate, parent)
{
    Q_D(DavSyncCollectionJob);
    d->url = collectionUrl;
    d->token = syncToken;
}

DavSyncCollectionJob::~DavSyncCollectionJob() = default;

// To be set before start(): it shapes the body and the reader of each round and decides whether
// missing data is fetched at the end.
void DavSyncCollectionJob::setFetchData(bool fetch)
{
    Q_D(DavSyncCollectionJob);
    d->fetchData = fetch;
}

// Zero or a negative number lifts the limit; the check for an unchanged token still applies.
void DavSyncCollectionJob::setMaximumRounds(int rounds)
{
    Q_D(DavSyncCollectionJob);
    d->maximumRounds = rounds;
}

int DavSyncCollectionJob::maximumRounds() const
{
    Q_D(const DavSyncCollectionJob);
    return d->maximumRounds;
}

void DavSyncCollectionJob::start()
{
    Q_D(DavSyncCollectionJob);
    // Null for a protocol without multiget support. The job then fails before any request, and
    // later because the caller may not have connected yet.
    d->dialect = dynamic_cast<const DavMultigetProtocol *>(protocolFor(d->url.protocol()));
    if (!d->dialect) {
        d->token.clear();
        d->setError(ErrSyncNotSupported);
        d->setErrorTextFromDavError();
        d->emitResultLater();
        return;
    }
    // Needed before the first request, as readResponse() compares each href with it.
    d->ownKey = collectionKey(d->url.url());
    d->sendRequest();
}

QList<DavItem> DavSyncCollectionJob::changedItems() const
{
    Q_D(const DavSyncCollectionJob);
    return d->changes.items();
}

QStringList DavSyncCollectionJob::removedItems() const
{
    Q_D(const DavSyncCollectionJob);
    return d->changes.removals();
}

// Meant to be stored after a success, for the next sync. It is empty after a failure, so a caller
// who wants to try again must have kept its own copy of the old one.
QString DavSyncCollectionJob::syncToken() const
{
    Q_D(const DavSyncCollectionJob);
    return d->token;
}

int DavSyncCollectionJob::requestCount() const
{
    Q_D(const DavSyncCollectionJob);
    return d->requests;
}

} // namespace Quenor
