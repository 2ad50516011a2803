#include "jobs/davpropstat_p.h"

#include "dialects/davnamespaces_p.h"
#include "dialects/xmlhelpers_p.h"

#include <QDomNodeList>

using namespace Qt::StringLiterals;

namespace Quenor {

QDomElement lastSuccessfulPropstat(const QDomElement &response)
{
    const QDomNodeList propstats = response.elementsByTagNameNS(DavNs::uri, DavNs::propstat);
    for (int i = propstats.count() - 1; i >= 0; --i) {
        const QDomElement candidate = propstats.at(i).toElement();
        if (firstChildNS(candidate, DavNs::uri, DavNs::status).text().contains("200"_L1)) {
            return candidate;
        }
    }
    return QDomElement();
}

} // namespace Quenor
