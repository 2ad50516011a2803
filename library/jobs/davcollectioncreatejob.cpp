#include <Quenor/davcollectioncreatejob.h>

#include "dialects/davnamespaces_p.h"
#include "dialects/davprotocolbase_p.h"
#include "dialects/xmlanswerparser_p.h"
#include "dialects/xmlbodywriter_p.h"
#include "dialects/xmlhelpers_p.h"
#include "framework/davjobbase_p.h"
#include "framework/davprotocolregistry_p.h"
#include "framework/davrequestfactory_p.h"
#include "framework/serveranswer_p.h"
#include "jobs/davpropstat_p.h"

#include <Orvel/orveli18n.h>
#include <Orvel/orvelio.h>

#include <QDomDocument>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {

// A builder's document as a request body; nothing for an empty document.
QString bodyText(const QDomDocument &document)
{
    return document.documentElement().isNull() ? QString() : document.toString(1);
}

// The answer's body as XML, when it is some.
QDomElement answerRoot(const OrvelIO::DavJob *request, QDomDocument &document)
{
    if (!request || !parseXmlAnswer(request->responseData(), document)) {
        return QDomElement();
    }
    return document.documentElement();
}

// RFC 4918, 16: the precondition that the URL be unmapped, in a DAV:error body.
bool namesResourceMustBeNull(const OrvelIO::DavJob *request)
{
    QDomDocument document;
    const QDomElement root = answerRoot(request, document);
    return !root.isNull()
        && (root.localName() == DavNs::resourceMustBeNull
            || hasDescendantNS(root, DavNs::uri, DavNs::resourceMustBeNull));
}

// A DAV:error body names a precondition: the server understood the request
// and refused it for that reason, so another form would not do better.
bool namesPrecondition(const OrvelIO::DavJob *request)
{
    QDomDocument document;
    const QDomElement root = answerRoot(request, document);
    return !root.isNull() && root.namespaceURI() == DavNs::uri && root.localName() == DavNs::error
        && !root.firstChildElement().isNull();
}

// A 207 to MKCOL or MKCALENDAR reports on the URL itself: some servers
// answer a refusal so (Xandikos: a 403 response with resource-must-be-null).
// The first status that is not 2xx, or an empty string.
QString failedStatusIn(const OrvelIO::DavJob *request)
{
    QDomDocument document;
    const QDomElement root = answerRoot(request, document);
    const QDomNodeList statuses = root.elementsByTagNameNS(DavNs::uri, DavNs::status);
    for (int i = 0; i < statuses.count(); ++i) {
        const QString status = statuses.at(i).toElement().text().simplified();
        if (!status.section(u' ', 1, 1).startsWith(u'2')) {
            return status.section(u' ', 1);
        }
    }
    return QString();
}

} // namespace

class DavCollectionCreateJobPrivate : public DavJobBasePrivate
{
public:
    enum class Step { Create, CheckExisting, PlainMkcol, PropPatch, RetryRefused };
    // How an answer to MKCOL or MKCALENDAR came out.
    enum class Outcome { Created, Exists, Refused, TransferFailed };

    static Outcome outcomeOf(const OrvelIO::DavJob *request, int code);
    BuilderPtr builder(const QString &form) const;
    void created(OrvelIO::DavJob *request, int code);
    void send(Step step);
    void handleAnswer(Step step, OrvelIO::DavJob *request);
    void createAnswered(OrvelIO::DavJob *request, int code);
    void checkAnswered(OrvelIO::DavJob *request, int code);
    void plainMkcolAnswered(OrvelIO::DavJob *request, int code);
    void propPatchAnswered(OrvelIO::DavJob *request, int code);
    // The answer names properties the server did not set although the
    // collection exists: records ErrCollectionCreateProperties.
    bool recordRefusedProperties(OrvelIO::DavJob *request, int code);
    void recordExists(int code);
    // With what the server said in the answer to the request that failed.
    void recordCreateFailure(int code, const QString &detail, const ServerAnswer &said);

    DavUrl url;
    const DavProtocolBase *dialect = nullptr;
    QString displayName;
    QString description;
    QString color;
    QStringList components;
    bool started = false;
    bool plainMkcol = false;
    // The properties to set again after the creating request refused them.
    QStringList refusedNames;
    // The first answer's status and reason, for a failure found out later.
    int firstCode = 0;
    QString firstReason;
    ServerAnswer firstSaid;

    Q_DECLARE_PUBLIC(DavCollectionCreateJob)
};

DavCollectionCreateJobPrivate::Outcome DavCollectionCreateJobPrivate::outcomeOf(
    const OrvelIO::DavJob *request, int code)
{
    if (!request || request->error() != 0) {
        return Outcome::TransferFailed;
    }
    const bool success = code >= 200 && code <= 299;
    if ((!success || code == 207) && namesResourceMustBeNull(request)) {
        return Outcome::Exists;
    }
    if (code == 207) {
        return failedStatusIn(request).isEmpty() ? Outcome::Created : Outcome::Refused;
    }
    return success ? Outcome::Created : Outcome::Refused;
}

BuilderPtr DavCollectionCreateJobPrivate::builder(const QString &form) const
{
    BuilderPtr builder = dialect->collectionCreateBuilder();
    // A retry sets only what was refused, on the collection just made.
    const bool retry = form == "retry"_L1;
    const auto wanted = [&](const QString &name) {
        return !retry || refusedNames.contains(name);
    };
    builder->setParameter(u"form"_s, retry ? u"proppatch-properties"_s : form);
    if (wanted(DavNs::displayname)) {
        builder->setParameter(u"displayName"_s, displayName);
    }
    if (wanted(CalDavNs::calendarDescription) || wanted(CardDavNs::addressbookDescription)) {
        builder->setParameter(u"description"_s, description);
    }
    if (wanted(ICalNs::calendarColor)) {
        builder->setParameter(u"color"_s, color);
    }
    if (wanted(CalDavNs::supportedCalendarComponentSet)) {
        builder->setParameter(u"components"_s, components);
    }
    return builder;
}

void DavCollectionCreateJobPrivate::send(Step step)
{
    Q_Q(DavCollectionCreateJob);
    const QUrl target = url.url();
    OrvelIO::DavJob *request = nullptr;
    switch (step) {
    case Step::Create: {
        const QString body = bodyText(builder(u"create"_s)->buildDocument());
        request = dialect->createsWithMkcalendar() ? createMkCalendarRequest(target, body)
                                                   : createMkColRequest(target, body);
        break;
    }
    case Step::CheckExisting:
        request = createPropFindRequest(
            target, propfindDocument({ { DavNs::uri, DavNs::resourcetype } }).toString(1), u"0"_s);
        break;
    case Step::PlainMkcol:
        plainMkcol = true;
        request = createMkColRequest(target, QString());
        break;
    case Step::PropPatch:
        request = createPropPatchRequest(target, bodyText(builder(u"proppatch"_s)->buildDocument()));
        break;
    case Step::RetryRefused:
        request = createPropPatchRequest(target, bodyText(builder(u"retry"_s)->buildDocument()));
        break;
    }
    track(request);
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
    QObject::connect(request, &OrvelJob::result, q, [this, step](OrvelJob *job) {
        handleAnswer(step, qobject_cast<OrvelIO::DavJob *>(job));
    });
}

void DavCollectionCreateJobPrivate::handleAnswer(Step step, OrvelIO::DavJob *request)
{
    const int code = responseCodeOf(request);
    switch (step) {
    case Step::Create:
        createAnswered(request, code);
        return;
    case Step::CheckExisting:
        checkAnswered(request, code);
        return;
    case Step::PlainMkcol:
        plainMkcolAnswered(request, code);
        return;
    case Step::PropPatch:
    case Step::RetryRefused:
        propPatchAnswered(request, code);
        return;
    }
}

void DavCollectionCreateJobPrivate::created(OrvelIO::DavJob *request, int code)
{
    // Some servers make the collection and report refused properties in
    // the 201's body (RFC 5689, 3); Xandikos refuses in MKCALENDAR what a
    // PROPPATCH then sets. One PROPPATCH of those, on the new collection.
    QDomDocument document;
    const QDomElement root = answerRoot(request, document);
    const QDomNodeList propstats = root.elementsByTagNameNS(DavNs::uri, DavNs::propstat);
    for (int i = 0; i < propstats.count(); ++i) {
        const QDomElement propstat = propstats.at(i).toElement();
        if (firstChildNS(propstat, DavNs::uri, DavNs::status)
                .text()
                .simplified()
                .section(u' ', 1, 1)
                .startsWith(u'2')) {
            continue;
        }
        const QDomElement prop = firstChildNS(propstat, DavNs::uri, DavNs::prop);
        for (QDomElement e = prop.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
            refusedNames.append(e.localName());
        }
    }
    if (refusedNames.isEmpty()) {
        setLatestResponseCode(code);
        emitResult();
        return;
    }
    const QDomDocument retry = builder(u"retry"_s)->buildDocument();
    if (retry.documentElement().firstChildElement().firstChildElement().hasChildNodes()) {
        send(Step::RetryRefused);
        return;
    }
    // Nothing the job asked for: only the report is left.
    recordRefusedProperties(request, code);
    emitResult();
}

void DavCollectionCreateJobPrivate::createAnswered(OrvelIO::DavJob *request, int code)
{
    switch (outcomeOf(request, code)) {
    case Outcome::Created:
        created(request, code);
        return;
    case Outcome::TransferFailed:
        recordTransferFailure(ErrCollectionCreate, code, request);
        emitResult();
        return;
    case Outcome::Exists:
        recordExists(code);
        emitResult();
        return;
    case Outcome::Refused:
        break;
    }
    firstCode = code;
    firstReason = request->errorText();
    firstSaid = saidIn(request, code);
    if (code == 405) {
        // RFC 4918, 9.3.1 and RFC 4791, 5.3.1: the URL is taken, or the
        // server has no such method here. Only a look tells which.
        send(Step::CheckExisting);
        return;
    }
    // No MKCALENDAR or no extended MKCOL: 501 Not Implemented, 415 for a
    // body it does not understand (RFC 5689, 3), or a bare 400.
    if (code == 501 || code == 415 || (code == 400 && !namesPrecondition(request))) {
        send(Step::PlainMkcol);
        return;
    }
    QDomDocument document;
    const QStringList refused = refusedProperties(answerRoot(request, document));
    const QString status = code == 207 ? failedStatusIn(request) : QString();
    recordCreateFailure(code,
        !refused.isEmpty()      ? refused.join(u", "_s)
            : !status.isEmpty() ? status
                                : firstReason,
        firstSaid);
    emitResult();
}

void DavCollectionCreateJobPrivate::checkAnswered(OrvelIO::DavJob *request, int code)
{
    if (request && request->error() == 0 && code >= 200 && code <= 299) {
        recordExists(firstCode);
        emitResult();
        return;
    }
    if (request && request->error() == 0 && (code == 404 || code == 410)) {
        send(Step::PlainMkcol);
        return;
    }
    // Neither answer says what is there: report the first refusal.
    recordCreateFailure(firstCode, firstReason, firstSaid);
    emitResult();
}

void DavCollectionCreateJobPrivate::plainMkcolAnswered(OrvelIO::DavJob *request, int code)
{
    switch (outcomeOf(request, code)) {
    case Outcome::Created:
        send(Step::PropPatch);
        return;
    case Outcome::TransferFailed:
        recordTransferFailure(ErrCollectionCreate, code, request);
        emitResult();
        return;
    case Outcome::Exists:
        recordExists(code);
        emitResult();
        return;
    case Outcome::Refused:
        break;
    }
    // After a 405 and a look the server said that nothing is there; after
    // any other first refusal a 405 means what RFC 4918, 9.3.1 says.
    if (code == 405 && firstCode != 405) {
        recordExists(code);
    } else {
        const QString status = code == 207 ? failedStatusIn(request) : QString();
        recordCreateFailure(code, status.isEmpty() ? request->errorText() : status, saidIn(request, code));
    }
    emitResult();
}

void DavCollectionCreateJobPrivate::propPatchAnswered(OrvelIO::DavJob *request, int code)
{
    if (isFailedRequest(request, code)) {
        recordTransferFailure(ErrCollectionCreateProperties, code, request);
        emitResult();
        return;
    }
    // A 207 tells per property; one that cannot be read tells nothing, so
    // nothing counts as set.
    QDomDocument document;
    if (code == 207 && !readMultistatus(request, request->responseData(), document)) {
        setLatestResponseCode(code);
        setError(ErrCollectionCreateProperties);
        setInternalErrorText(
            orvelI18nd("libquenor6", "The answer to the PROPPATCH could not be read.").toString());
        setJobErrorCode(0);
        setErrorTextFromDavError();
        emitResult();
        return;
    }
    if (!recordRefusedProperties(request, code)) {
        setLatestResponseCode(code);
    }
    emitResult();
}

bool DavCollectionCreateJobPrivate::recordRefusedProperties(OrvelIO::DavJob *request, int code)
{
    QDomDocument document;
    const QStringList refused = refusedProperties(answerRoot(request, document));
    if (refused.isEmpty()) {
        return false;
    }
    setLatestResponseCode(code);
    setError(ErrCollectionCreateProperties);
    setInternalErrorText(refused.join(u", "_s));
    setJobErrorCode(0);
    setErrorTextFromDavError();
    return true;
}

void DavCollectionCreateJobPrivate::recordExists(int code)
{
    setLatestResponseCode(code);
    setError(ErrCollectionExists);
    setInternalErrorText(QString());
    setJobErrorCode(0);
    setErrorTextFromDavError();
}

void DavCollectionCreateJobPrivate::recordCreateFailure(
    int code, const QString &detail, const ServerAnswer &said)
{
    setLatestResponseCode(code);
    setError(ErrCollectionCreate);
    setInternalErrorText(detail);
    setJobErrorCode(0);
    setServerAnswer(said.condition, said.description);
    setErrorTextFromDavError();
}

DavCollectionCreateJob::DavCollectionCreateJob(const DavUrl &url, QObject *parent)
    : DavJobBase(new DavCollectionCreateJobPrivate, parent)
{
    Q_D(DavCollectionCreateJob);
    d->url = url;
}

DavCollectionCreateJob::~DavCollectionCreateJob() = default;

void DavCollectionCreateJob::setDisplayName(const QString &name)
{
    Q_D(DavCollectionCreateJob);
    d->displayName = name.isNull() ? u""_s : name;
}

void DavCollectionCreateJob::setDescription(const QString &description)
{
    Q_D(DavCollectionCreateJob);
    d->description = description.isNull() ? u""_s : description;
}

void DavCollectionCreateJob::setColor(const QColor &color)
{
    Q_D(DavCollectionCreateJob);
    if (!color.isValid()) {
        d->color = QString();
        return;
    }
    // Apple's form: #RRGGBB with the alpha after it, not before as QColor writes it.
    d->color = color.name(QColor::HexRgb).toUpper();
    if (color.alpha() != 255) {
        d->color += u"%1"_s.arg(color.alpha(), 2, 16, QChar(u'0')).toUpper();
    }
}

void DavCollectionCreateJob::setSupportedComponents(const QStringList &components)
{
    Q_D(DavCollectionCreateJob);
    d->components = components;
}

bool DavCollectionCreateJob::usedPlainMkcol() const
{
    Q_D(const DavCollectionCreateJob);
    return d->plainMkcol;
}

void DavCollectionCreateJob::start()
{
    Q_D(DavCollectionCreateJob);
    if (d->started) {
        return;
    }
    d->started = true;
    const DavProtocolBase *dialect = protocolFor(d->url.protocol());
    if (!dialect || !dialect->collectionCreateBuilder()) {
        d->setError(ErrCollectionCreateNotSupported);
        d->setErrorTextFromDavError();
        d->emitResultLater();
        return;
    }
    d->dialect = dialect;
    d->send(DavCollectionCreateJobPrivate::Step::Create);
}

} // namespace Quenor
