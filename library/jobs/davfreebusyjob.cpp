// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include <Quenor/davfreebusyjob.h>

#include "dialects/caldavprotocol_p.h"
#include "dialects/davnamespaces_p.h"
#include "dialects/freebusyreader_p.h"
#include "dialects/xmlanswerparser_p.h"
#include "dialects/xmlbodywriter_p.h"
#include "dialects/xmlhelpers_p.h"
#include "framework/davjobbase_p.h"
#include "framework/davprotocolregistry_p.h"
#include "framework/davrequestfactory_p.h"
#include "jobs/davurlresolution_p.h"

#include <Orvel/orveli18n.h>
#include <Orvel/orvelio.h>

#include <QDomDocument>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {

// RFC 4791, 9.9: time-range bounds are UTC date-times in the basic form.
QString utcText(const QDateTime &time)
{
    // The Z in the format is a literal, so the conversion to UTC has to come first: 10:00 at UTC+2
    // on 1 March 2027 becomes 20270301T080000Z.
    return time.toUTC().toString(u"yyyyMMdd'T'HHmmss'Z'"_s);
}

// RFC 3253, 3.6: a REPORT the resource does not know is refused with the
// DAV:supported-report precondition (403, sometimes 400 or 409).
bool namesUnsupportedReport(const OrvelIO::DavJob *request)
{
    // A null request or a body that is not XML names no precondition, so the caller then treats
    // the refusal as an ordinary failure.
    QDomDocument document;
    if (!request || !parseXmlAnswer(request->responseData(), document)) {
        return false;
    }
    // The precondition is looked for below the root, where a DAV:error element would hold it, and
    // also as the root itself.
    const QDomElement root = document.documentElement();
    return root.localName() == DavNs::supportedReport
        || hasDescendantNS(root, DavNs::uri, DavNs::supportedReport);
}

} // namespace

// Takes one of two routes. Without an attendee, start() sends a REPORT to url and answered() reads
// the reply. With one, lookUp() asks for the scheduling outbox and the organizer's address, if
// need be a second time at the principal, then post() sends the request there and postAnswered()
// reads the reply. Each route ends in a single emitResult(), and periods is filled only by
// takePeriods() after a readable answer.
class DavFreeBusyJobPrivate : public DavJobBasePrivate
{
public:
    void answered(OrvelIO::DavJob *request);
    void recordNotSupported(int code);
    void recordUnreadable(int code, const QString &problem);
    void takePeriods(const FreeBusyRead &read);
    void lookUp(const QUrl &target);
    void lookUpAnswered(OrvelIO::DavJob *request, const QUrl &target);
    void post(const QUrl &outbox, const QString &organizer);
    void postAnswered(OrvelIO::DavJob *request);

    DavUrl url;
    QDateTime start;
    QDateTime end;
    // Empty selects the REPORT route. It is read again when the POST is built and answered, so it
    // must not change after start().
    QString attendee;
    bool started = false;
    // Allows one step from the configured URL to the principal, which limits the lookup to two
    // PROPFINDs even if a principal names itself or another one.
    bool principalAsked = false;
    QList<DavFreeBusyJob::Period> periods;

    Q_DECLARE_PUBLIC(DavFreeBusyJob)
};

// Code may well be a success, such as a 200 whose body holds no free-busy data. Like
// recordUnreadable(), this only records the error; the caller still has to emit the result.
void DavFreeBusyJobPrivate::recordNotSupported(int code)
{
    setLatestResponseCode(code);
    setError(ErrFreeBusyNotSupported);
    setInternalErrorText(QString());
    setJobErrorCode(0);
    setErrorTextFromDavError();
}

// For answers of the expected kind whose content cannot be used; problem goes into the internal
// error text.
void DavFreeBusyJobPrivate::recordUnreadable(int code, const QString &problem)
{
    setLatestResponseCode(code);
    setError(ErrFreeBusyUnreadable);
    setInternalErrorText(problem);
    setJobErrorCode(0);
    setErrorTextFromDavError();
}

void DavFreeBusyJobPrivate::takePeriods(const FreeBusyRead &read)
{
    // The requested range goes along in UTC, the same bounds that utcText() put into the request.
    for (const BusyTime &busy : mergeBusyTimes(read.periods, start.toUTC(), end.toUTC())) {
        // The busy type is converted by its number, so both enumerations have to keep the same
        // values.
        periods.append({ busy.start, busy.end, DavFreeBusyJob::BusyType(busy.type) });
    }
}

// <propfind><prop><current-user-principal/><C:schedule-outbox-URL/>
//   <C:calendar-user-address-set/></prop></propfind>       RFC 5397, 3; RFC 6638, 2.2 and 2.4.1
void DavFreeBusyJobPrivate::lookUp(const QUrl &target)
{
    Q_Q(DavFreeBusyJob);
    const QString body = propfindDocument(
        { { DavNs::uri, DavNs::currentUserPrincipal }, { CalDavNs::uri, CalDavNs::scheduleOutboxUrl },
            { CalDavNs::uri, CalDavNs::calendarUserAddressSet } })
                             .toString(1);
    // Depth 0 asks about target alone, not its members.
    OrvelIO::DavJob *request = track(createPropFindRequest(target, body, u"0"_s));
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
    // The target travels with the request because relative hrefs in the answer are resolved
    // against it.
    QObject::connect(request, &OrvelJob::result, q, [this, target](OrvelJob *job) {
        lookUpAnswered(qobject_cast<OrvelIO::DavJob *>(job), target);
    });
}

void DavFreeBusyJobPrivate::lookUpAnswered(OrvelIO::DavJob *request, const QUrl &target)
{
    const int code = responseCodeOf(request);
    if (isFailedRequest(request, code)) {
        recordTransferFailure(ErrFreeBusy, code, request);
        emitResult();
        return;
    }
    QDomDocument document;
    if (!readMultistatus(request, request->responseData(), document)) {
        recordUnreadableAnswer(code);
        emitResult();
        return;
    }
    // These start empty for each answer: an outbox found at the configured URL is not combined
    // with an organizer found at the principal.
    QString outbox;
    QString organizer;
    QString principal;
    const QDomNodeList propstats
        = document.documentElement().elementsByTagNameNS(DavNs::uri, DavNs::propstat);
    for (int i = 0; i < propstats.count(); ++i) {
        const QDomElement propstat = propstats.at(i).toElement();
        // Properties the server does not have come in a propstat of their own, typically with a
        // 404, and are skipped here.
        if (!firstChildNS(propstat, DavNs::uri, DavNs::status).text().contains("200"_L1)) {
            continue;
        }
        const QDomElement prop = firstChildNS(propstat, DavNs::uri, DavNs::prop);
        const QDomElement outboxHref = firstChildNS(
            firstChildNS(prop, CalDavNs::uri, CalDavNs::scheduleOutboxUrl), DavNs::uri, DavNs::href);
        if (!outboxHref.isNull()) {
            outbox = outboxHref.text().trimmed();
        }
        const QDomElement principalHref = firstChildNS(
            firstChildNS(prop, DavNs::uri, DavNs::currentUserPrincipal), DavNs::uri, DavNs::href);
        if (!principalHref.isNull()) {
            principal = principalHref.text().trimmed();
        }
        // RFC 6638, 2.4.1: the organizer is one of the principal's own
        // addresses; a mailto: one where there is a choice.
        const QDomElement set = firstChildNS(prop, CalDavNs::uri, CalDavNs::calendarUserAddressSet);
        for (QDomElement href = firstChildNS(set, DavNs::uri, DavNs::href); !href.isNull();
             href = nextSiblingNS(href, DavNs::uri, DavNs::href)) {
            const QString address = href.text().trimmed();
            // The first address is taken whatever its form, and a later one replaces it only when
            // that changes a non-mailto: address into a mailto: one. Given /users/7/ and then two
            // mailto: addresses, the first mailto: one is kept.
            if (organizer.isEmpty()
                || (!organizer.startsWith("mailto:"_L1, Qt::CaseInsensitive)
                    && address.startsWith("mailto:"_L1, Qt::CaseInsensitive))) {
                organizer = address;
            }
        }
    }
    // The POST needs both values. If one is missing, the principal is asked next, and only when
    // that is not possible does the job report free-busy as unsupported.
    if (!outbox.isEmpty() && !organizer.isEmpty()) {
        QUrl next = urlFromHref(target, outbox);
        putCredentials(next, url.url());
        post(next, organizer);
        return;
    }
    if (!principal.isEmpty() && !principalAsked) {
        principalAsked = true;
        QUrl next = urlFromHref(target, principal);
        putCredentials(next, url.url());
        lookUp(next);
        return;
    }
    recordNotSupported(code);
    emitResult();
}

void DavFreeBusyJobPrivate::post(const QUrl &outbox, const QString &organizer)
{
    Q_Q(DavFreeBusyJob);
    const auto *dialect = dynamic_cast<const CaldavProtocol *>(protocolFor(CalDav));
    // Each request carries a fresh UUID and the current time, so that two requests for the same
    // range remain distinct.
    const QByteArray body = dialect->freeBusyRequest(utcText(start), utcText(end), organizer, attendee,
        QUuid::createUuid().toString(QUuid::WithoutBraces), utcText(QDateTime::currentDateTimeUtc()));
    OrvelIO::DavJob *request = track(createPostRequest(outbox, body, u"text/calendar; charset=utf-8"_s));
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
    QObject::connect(request, &OrvelJob::result, q, [this](OrvelJob *job) {
        postAnswered(qobject_cast<OrvelIO::DavJob *>(job));
    });
}

// <!ELEMENT schedule-response (response*)>  <!ELEMENT response (recipient, request-status,
//   calendar-data?, DAV:error?, DAV:responsedescription?)>              RFC 6638, 10.1 and 10.2
void DavFreeBusyJobPrivate::postAnswered(OrvelIO::DavJob *request)
{
    const int code = responseCodeOf(request);
    // These count as failures of the request itself. Other refusals pass on to the check for a
    // schedule-response: a 503 ends here, while a 501 or 403 is reported as not supported below.
    if (!request || request->error() != 0 || (code >= 500 && code != 501) || code == 401 || code == 404) {
        recordTransferFailure(ErrFreeBusy, code, request);
        emitResult();
        return;
    }
    QDomDocument document;
    const bool xml = parseXmlAnswer(request->responseData(), document);
    const QDomElement root = document.documentElement();
    // Anything but a schedule-response: an outbox that stores the POST as a
    // member (RFC 5995), a refusal, a page.
    if (code < 200 || code > 299 || !xml || root.namespaceURI() != CalDavNs::uri
        || root.localName() != CalDavNs::scheduleResponse) {
        recordNotSupported(code);
        emitResult();
        return;
    }
    QDomElement chosen;
    int responses = 0;
    for (QDomElement response = firstChildNS(root, CalDavNs::uri, CalDavNs::response); !response.isNull();
         response = nextSiblingNS(response, CalDavNs::uri, CalDavNs::response)) {
        ++responses;
        // Both sides are free of surrounding blanks, attendee since setAttendee(), and letter case
        // is ignored, so a recipient written with MAILTO: still matches mailto:.
        const QString recipient = firstChildNS(response, CalDavNs::uri, CalDavNs::recipient).text().trimmed();
        if (recipient.compare(attendee, Qt::CaseInsensitive) == 0) {
            chosen = response;
        } else if (chosen.isNull() && responses == 1) {
            chosen = response; // the only one, whatever form of the address it names
        }
    }
    if (chosen.isNull()) {
        recordUnreadable(code, orvelI18nd("libquenor6", "no answer for %1").subs(attendee).toString());
        emitResult();
        return;
    }
    // RFC 5545, 3.8.8.3: 2.x is success; 3.7 an unknown user, 3.8 no access.
    const QString status = firstChildNS(chosen, CalDavNs::uri, CalDavNs::requestStatus).text().trimmed();
    // The HTTP code can be 200 while the recipient's own status is a refusal. "2.0;Success"
    // passes; "3.7;Invalid calendar user" does not and becomes the internal error text. A missing
    // status counts as a refusal too.
    if (!status.startsWith("2."_L1)) {
        setLatestResponseCode(code);
        setError(ErrFreeBusy);
        setInternalErrorText(
            status.isEmpty() ? orvelI18nd("libquenor6", "no request status").toString() : status);
        setJobErrorCode(0);
        setErrorTextFromDavError();
        emitResult();
        return;
    }
    // The XML parser has already decoded the text, so it is encoded again as UTF-8 for the reader,
    // which answered() feeds with raw bytes.
    const FreeBusyRead read
        = readFreeBusy(firstChildNS(chosen, CalDavNs::uri, CalDavNs::calendarData).text().toUtf8());
    // Missing free-busy data is unreadable here, not unsupported as in answered(), because the
    // schedule-response has already shown that the server handles such requests.
    if (read.outcome != FreeBusyRead::Read) {
        recordUnreadable(code,
            read.problem.isEmpty() ? orvelI18nd("libquenor6", "no VFREEBUSY in the answer").toString()
                                   : read.problem);
    } else {
        takePeriods(read);
    }
    emitResult();
}

void DavFreeBusyJobPrivate::answered(OrvelIO::DavJob *request)
{
    const int code = responseCodeOf(request);
    if (!request || request->error() != 0) {
        recordTransferFailure(ErrFreeBusy, code, request);
        emitResult();
        return;
    }
    if (code < 200 || code > 299) {
        // 501 and 405: no such REPORT here; 403, 400 or 409 naming the
        // report as unsupported say the same.
        if (code == 501 || code == 405
            || ((code == 403 || code == 400 || code == 409) && namesUnsupportedReport(request))) {
            // The body decides for 403, 400 and 409: a 403 that does not name the report, for
            // instance for lack of rights, stays a transfer failure.
            recordNotSupported(code);
        } else {
            recordTransferFailure(ErrFreeBusy, code, request);
        }
        emitResult();
        return;
    }
    // Whatever the Content-Type says: servers label the VFREEBUSY text/xml,
    // text/plain or nothing at all.
    const FreeBusyRead read = readFreeBusy(request->responseData());
    switch (read.outcome) {
    // A success without free-busy data means that the server did not carry out the report.
    case FreeBusyRead::NoFreeBusy:
        recordNotSupported(code);
        break;
    case FreeBusyRead::Unreadable:
        recordUnreadable(code, read.problem);
        break;
    case FreeBusyRead::Read:
        takePeriods(read);
        break;
    }
    emitResult();
}

DavFreeBusyJob::DavFreeBusyJob(
    const DavUrl &url, const QDateTime &start, const QDateTime &end, QObject *parent)
    : DavJobBase(new DavFreeBusyJobPrivate, parent)
{
    Q_D(DavFreeBusyJob);
    d->url = url;
    d->start = start;
    d->end = end;
}

DavFreeBusyJob::~DavFreeBusyJob() = default;

void DavFreeBusyJob::setAttendee(const QString &address)
{
    Q_D(DavFreeBusyJob);
    // An address of blanks alone becomes empty and so leaves the job on the REPORT route.
    d->attendee = address.trimmed();
}

QList<DavFreeBusyJob::Period> DavFreeBusyJob::busyPeriods() const
{
    Q_D(const DavFreeBusyJob);
    // Empty before the result and after a failure as well, so only error() tells a free calendar
    // from a failed query.
    return d->periods;
}

void DavFreeBusyJob::start()
{
    Q_D(DavFreeBusyJob);
    // A second request would deliver a second result and add its periods to those of the first.
    if (d->started) {
        return;
    }
    d->started = true;
    // For an attendee the configured URL is only where the lookup begins; the request itself goes
    // to the outbox found from there.
    if (!d->attendee.isEmpty()) {
        d->lookUp(d->url.url());
        return;
    }
    const auto *dialect = dynamic_cast<const CaldavProtocol *>(protocolFor(CalDav));
    const QString body
        = dialect->freeBusyQueryBuilder(utcText(d->start), utcText(d->end))->buildDocument().toString(1);
    // RFC 4791, 7.10: the report is defined for Depth 1 only.
    OrvelIO::DavJob *request = d->track(createReportRequest(d->url.url(), body, u"1"_s));
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
    connect(request, &OrvelJob::result, this, [d](OrvelJob *job) {
        d->answered(qobject_cast<OrvelIO::DavJob *>(job));
    });
}

} // namespace Quenor
