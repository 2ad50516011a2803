// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include <Quenor/davjobbase.h>

#include "dialects/multistatusreader_p.h"
#include "dialects/xmlanswerparser_p.h"
#include "framework/davjobbase_p.h"
#include "framework/serveranswer_p.h"

#include <Orvel/orvelio.h>

#include <QDomDocument>

#include <utility>

using namespace Qt::StringLiterals;

namespace Quenor {

DavJobBasePrivate::DavJobBasePrivate() = default;
DavJobBasePrivate::~DavJobBasePrivate() = default;

void DavJobBasePrivate::setLatestResponseCode(int code)
{
    latestResponseCode = code;
}

void DavJobBasePrivate::setJobErrorCode(int code)
{
    jobErrorCode = code;
}

void DavJobBasePrivate::setInternalErrorText(const QString &text)
{
    internalErrorText = text;
}

void DavJobBasePrivate::setServerAnswer(const QString &condition, const QString &description)
{
    serverCondition = condition;
    serverDescription = description;
}

void DavJobBasePrivate::setError(int number)
{
    Q_Q(DavJobBase);
    // What a server said belongs to the failure recorded with it only.
    serverCondition.clear();
    serverDescription.clear();
    q->setError(number);
}

void DavJobBasePrivate::setErrorText(const QString &text)
{
    Q_Q(DavJobBase);
    q->setErrorText(text);
}

void DavJobBasePrivate::emitResult()
{
    Q_Q(DavJobBase);
    q->emitResult();
}

void DavJobBasePrivate::emitResultLater()
{
    QMetaObject::invokeMethod(
        q_ptr,
        [this] {
            emitResult();
        },
        Qt::QueuedConnection);
}

// Reads the stored fields back through davError(), so all four must be in place before this call;
// a field changed afterwards is not reflected in the text.
void DavJobBasePrivate::setErrorTextFromDavError()
{
    Q_Q(DavJobBase);
    q->setErrorText(q->davError().errorText());
}

void DavJobBasePrivate::setDavError(const Error &error)
{
    Q_Q(DavJobBase);
    q->setError(error.errorNumber());
    latestResponseCode = error.responseCode();
    internalErrorText = error.internalErrorText();
    jobErrorCode = error.jobErrorCode();
    serverCondition = error.serverCondition();
    serverDescription = error.serverDescription();
}

int DavJobBasePrivate::responseCodeOf(const OrvelIO::Job *request)
{
    if (!request) {
        return 0;
    }
    bool ok = false;
    const int code = request->queryMetaData(u"responsecode"_s).toInt(&ok, 10);
    return ok ? code : 0;
}

bool DavJobBasePrivate::isFailedRequest(const OrvelIO::Job *request, int responseCode)
{
    // A null request counts as failed. Status 0 without a transfer error does not, nor does a
    // redirect such as 302.
    return !request || request->error() != 0 || (responseCode >= 400 && responseCode <= 599);
}

namespace {
// A login or error page that a proxy or web server put in the answer's
// place; even well-formed XHTML is no multistatus.
bool labelledHtml(const OrvelIO::Job *request)
{
    return request
        && request->queryMetaData(QStringLiteral("content-type"))
               .contains(QLatin1String("html"), Qt::CaseInsensitive);
}
} // namespace

bool DavJobBasePrivate::readMultistatus(
    const OrvelIO::Job *request, const QByteArray &data, QDomDocument &document)
{
    // The label is tested first, so an HTML page is never parsed and leaves `document` untouched.
    if (labelledHtml(request) || !parseXmlAnswer(data, document)) {
        return false;
    }
    const QDomElement root = document.documentElement();
    if (root.namespaceURI() != QLatin1String("DAV:") || root.localName() != QLatin1String("multistatus")) {
        // Well-formed XML with another root has already filled the document; it is emptied so that
        // a false return does not leave foreign content behind.
        document.clear();
        return false;
    }
    return true;
}

bool DavJobBasePrivate::finishMultistatus(const OrvelIO::Job *request, MultistatusReader &reader)
{
    // Called before the label is looked at, so the reader is ended even when the answer turns out
    // to be HTML.
    const bool complete = reader.finish();
    return !labelledHtml(request) && complete && reader.isDavMultistatus();
}

bool DavJobBasePrivate::recordAnswerTooLong(
    const OrvelIO::DavJob *request, const MultistatusReader &reader, int responseCode)
{
    if (reader.isOverKeptBudget()) {
        // Told as the transfer layer tells an answer over its size limit:
        // the same limit, and to the user the same thing.
        setLatestResponseCode(responseCode);
        setError(ErrRequest);
        const QUrl url = request ? request->finalUrl() : QUrl();
        setInternalErrorText(url.toDisplayString(QUrl::RemoveUserInfo) + u'\n'
            + QString::number(keptBudget ? keptBudget->limit : 0));
        setJobErrorCode(OrvelIO::AnswerTooLarge);
        setServerAnswer(QString(), QString());
        setErrorTextFromDavError();
        return true;
    }
    if (!reader.isOverResponseBound()) {
        return false;
    }
    setLatestResponseCode(responseCode);
    setError(ErrAnswerTooLong);
    setInternalErrorText(QString::number(maximumResponses));
    setJobErrorCode(0);
    setErrorTextFromDavError();
    return true;
}

std::shared_ptr<KeptBudget> DavJobBasePrivate::keptBudgetOf(const DavJobBase *job)
{
    DavJobBasePrivate *d = job->d_ptr.get();
    if (!d->keptBudget) {
        d->keptBudget = std::make_shared<KeptBudget>();
        d->keptBudget->limit = OrvelIO::defaultMaximumAnswerSize();
    }
    return d->keptBudget;
}

void DavJobBasePrivate::passBoundsTo(DavJobBase *job) const
{
    job->setMaximumResponses(maximumResponses);
    job->setMaximumItemSize(maximumItemSize);
}

void DavJobBasePrivate::recordUnreadableAnswer(int responseCode)
{
    setLatestResponseCode(responseCode);
    setError(ErrAnswerUnreadable);
    setInternalErrorText(QString());
    setJobErrorCode(0);
    setServerAnswer(QString(), QString());
    setErrorTextFromDavError();
}

void DavJobBasePrivate::recordUnreadableAnswer(int responseCode, const MultistatusReader &reader)
{
    setLatestResponseCode(responseCode);
    setError(ErrAnswerUnreadable);
    setInternalErrorText(reader.failurePlace());
    setJobErrorCode(0);
    setErrorTextFromDavError();
}

void DavJobBasePrivate::recordTransferFailure(
    ErrorNumber number, int responseCode, const OrvelIO::Job *request)
{
    setLatestResponseCode(responseCode);
    setError(number);
    setInternalErrorText(request ? request->errorText() : QString());
    setJobErrorCode(request ? request->error() : 0);
    // The status alone often misleads: a 403 for a refused event reads as
    // a permissions problem unless the server's reason goes with it.
    const ServerAnswer said = saidIn(request, responseCode);
    setServerAnswer(said.condition, said.description);
    setErrorTextFromDavError();
}

void DavJobBasePrivate::killRunning()
{
    // The list is emptied before the first kill, so the loop runs over its own copy and a second
    // call finds nothing left to stop.
    const QList<QPointer<OrvelJob>> jobs = std::exchange(running, {});
    for (const QPointer<OrvelJob> &job : jobs) {
        // The QPointer is null once a job has been deleted, so finished and deleted jobs can stay
        // in the list without harm.
        if (job && !job->isFinished()) {
            job->kill(OrvelJob::Quietly);
        }
    }
}

bool DavJobBasePrivate::isSafeHeaderValue(const QString &value)
{
    for (const QChar c : value) {
        // Tab (0x09) is the one character below 0x20 that passes; 0x7f is DEL. An empty value
        // passes too.
        if ((c.unicode() < 0x20 && c != u'\t') || c.unicode() == 0x7f) {
            return false;
        }
    }
    return true;
}

void DavJobBasePrivate::refuseHeader(ErrorNumber number, const QString &header)
{
    setLatestResponseCode(0);
    setError(number);
    setInternalErrorText(header);
    setJobErrorCode(OrvelIO::InvalidHeader);
    setErrorTextFromDavError();
    emitResultLater();
}

DavJobBase::DavJobBase(QObject *parent) : DavJobBase(new DavJobBasePrivate, parent) { }

DavJobBase::DavJobBase(DavJobBasePrivate *dd, QObject *parent) : OrvelJob(parent), d_ptr(dd)
{
    // The private object exists before the job does, so the link back is made here; until then the
    // forwarders that use Q_Q have no job to reach.
    d_ptr->q_ptr = this;
}

// A job deleted early takes its requests with it.
DavJobBase::~DavJobBase()
{
    d_ptr->killRunning();
}

bool DavJobBase::doKill()
{
    Q_D(DavJobBase);
    d->killRunning();
    return true;
}

void DavJobBase::setMaximumResponses(qint64 count)
{
    Q_D(DavJobBase);
    d->maximumResponses = count;
}

qint64 DavJobBase::maximumResponses() const
{
    Q_D(const DavJobBase);
    return d->maximumResponses;
}

void DavJobBase::setMaximumItemSize(qint64 bytes)
{
    Q_D(DavJobBase);
    d->maximumItemSize = bytes;
}

qint64 DavJobBase::maximumItemSize() const
{
    Q_D(const DavJobBase);
    return d->maximumItemSize;
}

int DavJobBase::latestResponseCode() const
{
    Q_D(const DavJobBase);
    return d->latestResponseCode;
}

namespace {
// Transfer failures without an answer that a later attempt may not meet:
// the network, the name service, the server or a proxy may come back. Not
// the request's own faults (a bad URL or header, refused before sending),
// nor TLS, redirect or size refusals, which a retry meets again.
bool isPassingTransferFailure(int jobErrorCode)
{
    switch (jobErrorCode) {
    case OrvelIO::UnknownHost:
    case OrvelIO::CannotConnect:
    case OrvelIO::ConnectionBroken:
    case OrvelIO::TimedOut:
    case OrvelIO::ProxyFailure:
    case OrvelIO::TimeLimitExceeded:
    case OrvelIO::NetworkUnreachable:
        return true;
    default:
        return false;
    }
}
} // namespace

bool DavJobBase::canRetryLater() const
{
    Q_D(const DavJobBase);
    // No HTTP answer: only a transfer that failed on the way may do better
    // later; a job that refused before sending anything never will.
    if (d->latestResponseCode == 0) {
        return error() != 0 && isPassingTransferFailure(d->jobErrorCode);
    }
    switch (d->latestResponseCode) {
    case 401: // the credentials may be fixed
    case 402:
    case 407:
    case 408:
    case 423: // RFC 4918, 11.3: the lock may be released
    case 429:
    case 501:
    case 502:
    case 503:
    case 504:
    case 507: // RFC 4918, 11.5: space may be freed
    case 511:
        return true;
    default:
        return false;
    }
}

bool DavJobBase::hasConflict() const
{
    Q_D(const DavJobBase);
    // RFC 7232, 4.2: the If-Match etag no longer matches.
    return d->latestResponseCode == 412;
}

Error DavJobBase::davError() const
{
    Q_D(const DavJobBase);
    return Error(static_cast<ErrorNumber>(error()), d->latestResponseCode, d->internalErrorText,
        d->jobErrorCode, d->serverCondition, d->serverDescription);
}

} // namespace Quenor
