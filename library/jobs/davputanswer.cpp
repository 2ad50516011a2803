/*
 * Judges what a server said in reply to a PUT. On success it takes the new etag from the answer's
 * headers, but only a strong one, so that the caller knows whether the item has to be fetched
 * again. When the reply is a multistatus, it digs the real status, description and precondition
 * out of the first response and records them on the job as its error. The caller still has to end
 * the job.
 */
#include "jobs/davputanswer_p.h"

#include "dialects/davnamespaces_p.h"
#include "dialects/xmlhelpers_p.h"
#include "framework/davjobbase_p.h"
#include "framework/serveranswer_p.h"
#include "jobs/davhttpheaders_p.h"

#include <Orvel/orveli18n.h>
#include <Orvel/orvelio.h>

#include <QDomDocument>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {
// "HTTP/1.1 412 Precondition Failed" (RFC 4918, 14.28): the code is the
// second word; 0 when there is none.
int statusCodeOf(const QString &statusLine)
{
    // The range check drops numbers that are no status: "HTTP/1.1 42 Odd" gives 0, just like a
    // word that is not a number.
    bool ok = false;
    const int code = statusLine.simplified().section(u' ', 1, 1).toInt(&ok);
    return ok && code >= 100 && code <= 999 ? code : 0;
}
} // namespace

bool isStrongEntityTag(QStringView tag)
{
    // entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE; etagc = %x21 / %x23-7E / obs-text
    if (tag.size() < 2 || !tag.startsWith(u'"') || !tag.endsWith(u'"')) {
        // The length test is needed for a lone quote, which both starts and ends with one. W/"a1"
        // fails at its first character, while "" passes as an empty tag.
        return false;
    }
    for (const QChar c : tag.sliced(1, tag.size() - 2)) {
        const char16_t u = c.unicode();
        if (!(u == 0x21 || (u >= 0x23 && u <= 0x7e) || (u >= 0x80 && u <= 0xff))) {
            return false;
        }
    }
    return true;
}

QString strongEtagOf(const QString &httpHeaders)
{
    const QString etag = lastHeaderValue(httpHeaders, u"etag:");
    return isStrongEntityTag(etag) ? etag : QString();
}

// `request` must not be null. The item is touched only after the etag has been accepted.
bool takeAnswerEtag(const OrvelIO::StoredTransferJob *request, DavItem &item)
{
    const QString etag = strongEtagOf(request->queryMetaData(u"HTTP-Headers"_s));
    if (etag.isEmpty())
        return false;
    item.setEtag(etag);
    return true;
}

void recordMultistatusPutFailure(
    DavJobBasePrivate &job, ErrorNumber number, const OrvelIO::StoredTransferJob *request)
{
    // Stands when `request` is null, when the body cannot be read, or when the inner status is
    // outside 400 to 599: an inner 507 replaces it, an inner 200 does not.
    int code = 207;
    QString condition;
    QString description;
    QDomDocument document;
    if (request && DavJobBasePrivate::readMultistatus(request, request->data(), document)) {
        const QDomElement response = firstChildNS(document.documentElement(), DavNs::uri, DavNs::response);
        const int inner = statusCodeOf(firstChildNS(response, DavNs::uri, DavNs::status).text());
        if (inner >= 400 && inner <= 599) {
            // A DAV precondition (RFC 4918, 16) rather than If-Match or
            // If-None-Match: a 412 here would read as an etag conflict.
            code = inner == 412 ? 409 : inner;
        }
        description = serverText(firstChildNS(response, DavNs::uri, "responsedescription"_L1).text());
        condition = davErrorConditions(firstChildNS(response, DavNs::uri, "error"_L1));
    }
    // Quoted as the server's words only when they are its words.
    const QString said = description;
    if (description.isEmpty()) {
        description
            = orvelI18nd("libquenor6", "The server answered with a multistatus instead of storing the item.")
                  .toString();
    }
    // The error text is built last, once the code, the number and the server's answer are in
    // place.
    job.setLatestResponseCode(code);
    job.setError(number);
    job.setInternalErrorText(description);
    job.setJobErrorCode(0);
    job.setServerAnswer(condition, said);
    job.setErrorTextFromDavError();
}

} // namespace Quenor
