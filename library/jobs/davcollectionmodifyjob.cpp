/*
 * Changes the properties of one DAV collection with a PROPPATCH request. Callers first queue the
 * properties to set and to remove; start() then copies the queued elements into one propertyupdate
 * body and sends it, and handleAnswer() turns the reply into success or an error before it emits
 * the result. Both queues must be filled before start(), as later additions no longer reach the
 * body.
 */
#include <Quenor/davcollectionmodifyjob.h>

#include "dialects/xmlhelpers_p.h"
#include "framework/davjobbase_p.h"
#include "framework/davrequestfactory_p.h"

#include <Orvel/orvelio.h>

#include <QDomDocument>
#include <QDomElement>
#include <QList>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {
const QString davNs = u"DAV:"_s;
} // namespace

class DavCollectionModifyJobPrivate : public DavJobBasePrivate
{
public:
    QDomElement createPropertyElement(const QString &property, const QString &ns);
    void handleAnswer(OrvelJob *job);

    DavUrl url;
    // Serves only to create the queued elements; start() builds a separate document for the
    // request body.
    QDomDocument document;
    QList<QDomElement> setProperties;
    QList<QDomElement> removeProperties;

    Q_DECLARE_PUBLIC(DavCollectionModifyJob)
};

// The returned element has no parent in document; the list that stores it keeps it until start()
// imports it. An empty ns stands for a property in no namespace at all.
QDomElement DavCollectionModifyJobPrivate::createPropertyElement(const QString &property, const QString &ns)
{
    if (!ns.isEmpty()) {
        return document.createElementNS(ns, property);
    }
    // The property sits below DAV: elements that declare DAV: as the default
    // namespace; without this undeclaration it would become a DAV: property.
    QDomElement element = document.createElement(property);
    element.setAttribute(u"xmlns"_s, QString());
    return element;
}

void DavCollectionModifyJobPrivate::handleAnswer(OrvelJob *job)
{
    auto *request = qobject_cast<OrvelIO::DavJob *>(job);
    const int responseCode = responseCodeOf(request);
    if (isFailedRequest(request, responseCode)) {
        recordTransferFailure(ErrCollectionModify, responseCode, request);
        emitResult();
        return;
    }

    // A bare 200 or 204 says done, with nothing to contradict it.
    if (request->responseData().isEmpty() && responseCode != 207) {
        emitResult();
        return;
    }
    // A 207 with an empty body gets here too, since that code promises a multistatus and the
    // missing one must not pass for success.
    QDomDocument answer;
    if (!readMultistatus(request, request->responseData(), answer)) {
        // RFC 4918, 9.2: the outcome of each property is in a multistatus;
        // from a body that is none nobody can say the change was made.
        recordUnreadableAnswer(responseCode);
        emitResult();
        return;
    }
    // A PROPPATCH addresses one resource, so only the first response element is looked at.
    const QDomElement response = firstChildNS(answer.documentElement(), davNs, u"response"_s);
    // RFC 4918, 9.2.1: every property of a PROPPATCH succeeds or none does.
    const QDomNodeList propstats = response.elementsByTagNameNS(davNs, u"propstat"_s);
    for (int i = 0; i < propstats.count(); ++i) {
        const QDomElement status = firstChildNS(propstats.at(i), davNs, u"status"_s);
        // "HTTP/1.1 200 OK" passes; "HTTP/1.1 424 Failed Dependency" does not, nor does a propstat
        // without a status, whose text is empty. The first one that does not pass settles the
        // outcome and ends the loop.
        if (status.text().contains("200"_L1)) {
            continue;
        }
        setError(ErrCollectionModifyResponse);
        const QDomElement description = firstChildNS(response, davNs, u"responsedescription"_s);
        if (!description.isNull()) {
            setInternalErrorText(description.text());
        }
        setErrorTextFromDavError();
        break;
    }
    emitResult();
}

DavCollectionModifyJob::DavCollectionModifyJob(const DavUrl &url, QObject *parent)
    : DavJobBase(new DavCollectionModifyJobPrivate, parent)
{
    Q_D(DavCollectionModifyJob);
    d->url = url;
}

void DavCollectionModifyJob::setCollectionProperty(
    const QString &property, const QString &value, const QString &ns)
{
    Q_D(DavCollectionModifyJob);
    QDomElement element = d->createPropertyElement(property, ns);
    // As a text node the value is escaped on output, so a less-than sign in it cannot open an
    // element.
    element.appendChild(d->document.createTextNode(value));
    d->setProperties.append(element);
}

void DavCollectionModifyJob::removeCollectionProperty(const QString &property, const QString &ns)
{
    Q_D(DavCollectionModifyJob);
    d->removeProperties.append(d->createPropertyElement(property, ns));
}

void DavCollectionModifyJob::setProperty(const QString &property, const QString &value, const QString &ns)
{
    setCollectionProperty(property, value, ns);
}

void DavCollectionModifyJob::removeProperty(const QString &property, const QString &ns)
{
    removeCollectionProperty(property, ns);
}

// <propertyupdate xmlns="DAV:"><set><prop>...</prop></set>
//   <remove><prop>...</prop></remove></propertyupdate>   (RFC 4918, 14.19)
void DavCollectionModifyJob::start()
{
    Q_D(DavCollectionModifyJob);
    // With nothing queued there is no valid propertyupdate to send, so the job ends with an error
    // and without a request.
    if (d->setProperties.isEmpty() && d->removeProperties.isEmpty()) {
        d->setError(ErrCollectionModifyNoProperties);
        d->setErrorTextFromDavError();
        d->emitResultLater();
        return;
    }

    QDomDocument body;
    QDomElement update = body.createElementNS(davNs, u"propertyupdate"_s);
    body.appendChild(update);
    const auto addGroup = [&](const QString &name, const QList<QDomElement> &properties) {
        if (properties.isEmpty()) {
            return;
        }
        QDomElement group = body.createElementNS(davNs, name);
        update.appendChild(group);
        QDomElement prop = body.createElementNS(davNs, u"prop"_s);
        group.appendChild(prop);
        for (const QDomElement &property : properties) {
            // The queued element belongs to d->document, so body gets its own deep copy, text
            // included, and the queue stays as it was.
            prop.appendChild(body.importNode(property, true));
        }
    };
    // Servers apply the instructions in document order, so a property queued in both lists ends up
    // removed.
    addGroup(u"set"_s, d->setProperties);
    addGroup(u"remove"_s, d->removeProperties);

    OrvelIO::DavJob *request = d->track(createPropPatchRequest(d->url.url(), body.toString(1)));
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
    // The job is the context of the connection, so d is not used once the job is gone.
    connect(request, &OrvelJob::result, this, [d](OrvelJob *job) {
        d->handleAnswer(job);
    });
}

} // namespace Quenor
