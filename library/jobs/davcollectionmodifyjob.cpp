#include <Quenor/davcollectionmodifyjob.h>

#include "framework/davjobbase_p.h"

#include <QDomDocument>
#include <QDomElement>
#include <QList>

namespace Quenor {

class DavCollectionModifyJobPrivate : public DavJobBasePrivate
{
public:
    DavUrl url;
    QDomDocument document;
    QList<QDomElement> setProperties;
    QList<QDomElement> removeProperties;
};

DavCollectionModifyJob::DavCollectionModifyJob(const DavUrl &url, QObject *parent)
    : DavJobBase(new DavCollectionModifyJobPrivate, parent)
{
    Q_D(DavCollectionModifyJob);
    d->url = url;
}

void DavCollectionModifyJob::setProperty(const QString &property, const QString &value, const QString &ns)
{
    Q_UNUSED(property)
    Q_UNUSED(value)
    Q_UNUSED(ns)
}

void DavCollectionModifyJob::removeProperty(const QString &property, const QString &ns)
{
    Q_UNUSED(property)
    Q_UNUSED(ns)
}

void DavCollectionModifyJob::start()
{
    Q_D(DavCollectionModifyJob);
    d->emitResult();
}

} // namespace Quenor
