#include "jobs/davpropstat_p.h"

#include "dialects/davnamespaces_p.h"
#include "dialects/xmlhelpers_p.h"

#include <QDomNodeList>

using namespace Qt::StringLiterals;

namespace Quenor {

QDomElement lastSuccessfulPropstat(const QDomElement &response)
{
    QDomElement found;
    const QDomNodeList propstats = response.elementsByTagNameNS(DavNs::uri, DavNs::propstat);
    for (int i = 0; i < propstats.count(); ++i) {
        const QDomElement candidate = propstats.at(i).toElement();
        if (firstChildNS(candidate, DavNs::uri, DavNs::status).text().contains("200"_L1)) {
            found = candidate;
        }
    }
    return found;
}

} // namespace Quenor
