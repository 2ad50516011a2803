/*
 * Reads the outcome of a DAV answer out of its propstats, the groups of properties that share one
 * status. One function picks the propstat that succeeded, a second builds on it to spot an
 * anonymous answer, and the third collects the properties that were not set. They keep no state,
 * and an answer that lacks the elements looked for gives a null, false or empty result.
 */
#include "jobs/davpropstat_p.h"

#include "dialects/davnamespaces_p.h"
#include "dialects/xmlhelpers_p.h"

#include <QDomNodeList>

using namespace Qt::StringLiterals;

namespace Quenor {

QDomElement lastSuccessfulPropstat(const QDomElement &response)
{
    const QDomNodeList propstats = response.elementsByTagNameNS(DavNs::uri, DavNs::propstat);
    // Counted down from the end, so the first match is the last one in document order.
    for (int i = propstats.count() - 1; i >= 0; --i) {
        const QDomElement candidate = propstats.at(i).toElement();
        if (firstChildNS(candidate, DavNs::uri, DavNs::status).text().contains("200"_L1)) {
            return candidate;
        }
    }
    return QDomElement();
}

bool namesUnauthenticated(const QDomDocument &document)
{
    for (QDomElement response = firstChildNS(document.documentElement(), DavNs::uri, DavNs::response);
         !response.isNull(); response = nextSiblingNS(response, DavNs::uri, DavNs::response)) {
        const QDomElement prop = firstChildNS(lastSuccessfulPropstat(response), DavNs::uri, DavNs::prop);
        const QDomElement principal = firstChildNS(prop, DavNs::uri, DavNs::currentUserPrincipal);
        if (!firstChildNS(principal, DavNs::uri, u"unauthenticated"_s).isNull()) {
            return true;
        }
    }
    return false;
}

QStringList refusedProperties(const QDomElement &root)
{
    QStringList refused;
    QStringList dependent;
    const QDomNodeList propstats = root.elementsByTagNameNS(DavNs::uri, DavNs::propstat);
    for (int i = 0; i < propstats.count(); ++i) {
        const QDomElement propstat = propstats.at(i).toElement();
        const QString status = firstChildNS(propstat, DavNs::uri, DavNs::status).text().simplified();
        // "HTTP/1.1 200 OK": the code is the second word.
        const QString code = status.section(u' ', 1, 1);
        // A missing status gives an empty code, which fails this test, so its properties are
        // reported too.
        if (code.startsWith(u'2') && code.size() == 3) {
            continue;
        }
        const QDomElement prop = firstChildNS(propstat, DavNs::uri, DavNs::prop);
        for (QDomElement property = prop.firstChildElement(); !property.isNull();
             property = property.nextSiblingElement()) {
            // A displayname under "HTTP/1.1 403 Forbidden" becomes "displayname (403 Forbidden)".
            const QString entry = property.localName() + u" ("_s
                + (status.isEmpty() ? u"no status"_s : status.section(u' ', 1)) + u')';
            (code == "424"_L1 ? dependent : refused).append(entry);
        }
    }
    // The 424 entries come back only when nothing else was refused, so a refusal that names
    // properties does not end as an empty list.
    return refused.isEmpty() ? dependent : refused;
}

} // namespace Quenor
