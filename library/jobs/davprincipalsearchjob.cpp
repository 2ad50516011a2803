#include <Quenor/davprincipalsearchjob.h>

#include "framework/davjobbase_p.h"

#include <QPair>

namespace Quenor {

class DavPrincipalSearchJobPrivate : public DavJobBasePrivate
{
public:
    DavUrl url;
    DavPrincipalSearchJob::FilterType filterType = DavPrincipalSearchJob::DisplayName;
    QString filter;
    int outstandingSearches = 0;
    bool searchSucceeded = false;
    QList<QPair<QString, QString>> fetchProperties;
    QList<DavPrincipalSearchJob::PrincipalProperty> results;
};

DavPrincipalSearchJob::DavPrincipalSearchJob(
    const DavUrl &url, FilterType type, const QString &filter, QObject *parent)
    : DavJobBase(new DavPrincipalSearchJobPrivate, parent)
{
    Q_D(DavPrincipalSearchJob);
    d->url = url;
    d->filterType = type;
    d->filter = filter;
}

void DavPrincipalSearchJob::fetchProperty(const QString &name, const QString &ns)
{
    Q_D(DavPrincipalSearchJob);
    d->fetchProperties.append({ ns.isEmpty() ? QStringLiteral("DAV:") : ns, name });
}

DavUrl DavPrincipalSearchJob::davUrl() const
{
    Q_D(const DavPrincipalSearchJob);
    return d->url;
}

void DavPrincipalSearchJob::start()
{
    Q_D(DavPrincipalSearchJob);
    d->emitResult();
}

QList<DavPrincipalSearchJob::PrincipalProperty> DavPrincipalSearchJob::results() const
{
    Q_D(const DavPrincipalSearchJob);
    return d->results;
}

} // namespace Quenor
