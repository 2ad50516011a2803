#include "dialects/davprotocolbase_p.h"

#include "dialects/davnamespaces_p.h"
#include "dialects/xmlbodywriter_p.h"

using namespace Qt::StringLiterals;

namespace Quenor {

DavProtocolBase::~DavProtocolBase() = default;

QString DavProtocolBase::principalHomeSet() const
{
    return QString();
}

QString DavProtocolBase::principalHomeSetNS() const
{
    return QString();
}

bool DavProtocolBase::isCollection(const DavXmlElement &prop) const
{
    QDomDocument document;
    return isCollection(prop.toDom(document));
}

DavCollection::ContentTypes DavProtocolBase::readContentTypes(const DavXmlElement &propstat) const
{
    QDomDocument document;
    return readContentTypes(propstat.toDom(document));
}

BuilderPtr DavMultigetProtocol::syncCollectionBuilder(const QString &token, bool withData) const
{
    auto builder = std::make_shared<DavSyncCollectionQueryBuilder>();
    builder->setParameter(u"token"_s, token);
    if (withData) {
        builder->setParameter(u"dataNamespace"_s, dataNamespace());
        builder->setParameter(u"dataName"_s, dataElementName());
    }
    return builder;
}

// <!ELEMENT sync-collection (sync-token, sync-level, limit?, prop)>
//   an empty sync-token asks for every member                       RFC 6578, 6.1
QDomDocument DavSyncCollectionQueryBuilder::buildDocument() const
{
    QDomDocument document;
    const QDomElement root = appendRootNS(document, DavNs::uri, DavNs::syncCollection);
    QDomElement token = appendElementNS(document, root, DavNs::uri, DavNs::syncToken);
    const QString tokenText = parameter(u"token"_s).toString();
    if (!tokenText.isEmpty()) {
        token.appendChild(document.createTextNode(tokenText));
    }
    // Level 1: the members themselves, not what lies in collections below.
    QDomElement level = appendElementNS(document, root, DavNs::uri, DavNs::syncLevel);
    level.appendChild(document.createTextNode(u"1"_s));
    const QDomElement prop = appendElementNS(document, root, DavNs::uri, DavNs::prop);
    appendElementNS(document, prop, DavNs::uri, DavNs::getetag);
    const QString dataName = parameter(u"dataName"_s).toString();
    if (!dataName.isEmpty()) {
        appendElementNS(document, prop, parameter(u"dataNamespace"_s).toString(), dataName);
    }
    return document;
}

QString DavSyncCollectionQueryBuilder::itemMimeType() const
{
    return QString();
}

} // namespace Quenor
