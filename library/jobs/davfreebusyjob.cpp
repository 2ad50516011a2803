#include <Quenor/davfreebusyjob.h>

#include "dialects/caldavprotocol_p.h"
#include "dialects/davnamespaces_p.h"
#include "dialects/freebusyreader_p.h"
#include "dialects/xmlanswerparser_p.h"
#include "dialects/xmlhelpers_p.h"
#include "framework/davjobbase_p.h"
#include "framework/davprotocolregistry_p.h"
#include "framework/davrequestfactory_p.h"

#include <Orvel/orvelio.h>

#include <QDomDocument>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {

// RFC 4791, 9.9: time-range bounds are UTC date-times in the basic form.
QString utcText(const QDateTime &time)
{
    return time.toUTC().toString(u"yyyyMMdd'T'HHmmss'Z'"_s);
}

// RFC 3253, 3.6: a REPORT the resource does not know is refused with the
// DAV:supported-report precondition (403, sometimes 400 or 409).
bool namesUnsupportedReport(const OrvelIO::DavJob *request)
{
    QDomDocument document;
    if (!request || !parseXmlAnswer(request->responseData(), document)) {
        return false;
    }
    const QDomElement root = document.documentElement();
    return root.localName() == DavNs::supportedReport
        || hasDescendantNS(root, DavNs::uri, DavNs::supportedReport);
}

} // namespace

class DavFreeBusyJobPrivate : public DavJobBasePrivate
{
public:
    void answered(OrvelIO::DavJob *request);
    void recordNotSupported(int code);

    DavUrl url;
    QDateTime start;
    QDateTime end;
    bool started = false;
    QList<DavFreeBusyJob::Period> periods;

    Q_DECLARE_PUBLIC(DavFreeBusyJob)
};

void DavFreeBusyJobPrivate::recordNotSupported(int code)
{
    setLatestResponseCode(code);
    setError(ErrFreeBusyNotSupported);
    setInternalErrorText(QString());
    setJobErrorCode(0);
    setErrorTextFromDavError();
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
    case FreeBusyRead::NoFreeBusy:
        recordNotSupported(code);
        break;
    case FreeBusyRead::Unreadable:
        setLatestResponseCode(code);
        setError(ErrFreeBusyUnreadable);
        setInternalErrorText(read.problem);
        setJobErrorCode(0);
        setErrorTextFromDavError();
        break;
    case FreeBusyRead::Read:
        for (const BusyTime &busy : mergeBusyTimes(read.periods, start.toUTC(), end.toUTC())) {
            periods.append({ busy.start, busy.end, DavFreeBusyJob::BusyType(busy.type) });
        }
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

QList<DavFreeBusyJob::Period> DavFreeBusyJob::busyPeriods() const
{
    Q_D(const DavFreeBusyJob);
    return d->periods;
}

void DavFreeBusyJob::start()
{
    Q_D(DavFreeBusyJob);
    if (d->started) {
        return;
    }
    d->started = true;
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
