#pragma once

#include "dialects/davprotocolbase_p.h"

// The CalDAV dialect (RFC 4791): calendars, listed by calendar-query REPORTs.
class QUENOR_TESTS_EXPORT CaldavProtocol : public Quenor::DavMultigetProtocol
{
public:
    bool supportsPrincipalDiscovery() const override;
    bool useReport() const override;
    bool useMultiget() const override;
    QString principalHomeSet() const override;
    QString principalHomeSetNS() const override;
    Quenor::BuilderPtr collectionQueryBuilder() const override;
    bool isCollection(const QDomElement &prop) const override;
    bool isCollection(const Quenor::DavXmlElement &prop) const override;
    // Events, todos, journals: one calendar-query each.
    QList<Quenor::BuilderPtr> itemListQueryBuilders() const override;
    Quenor::DavCollection::ContentTypes readContentTypes(const QDomElement &propstat) const override;
    Quenor::DavCollection::ContentTypes readContentTypes(
        const Quenor::DavXmlElement &propstat) const override;
    Quenor::BuilderPtr multigetQueryBuilder(const QStringList &urls) const override;
    QString dataNamespace() const override;
    QString dataElementName() const override;
    // One query for all component types; with a time range one per type
    // (events, todos, journals), as a range applies to a component.
    QList<Quenor::BuilderPtr> itemsQueryBuilders(
        const QString &start, const QString &end, bool withData) const override;
};

class QUENOR_TESTS_EXPORT CaldavCollectionQueryBuilder : public Quenor::XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override;
    QString itemMimeType() const override;
};

// Parameters "start" and "end": the optional time range, copied as given.
class QUENOR_TESTS_EXPORT CaldavListEventQueryBuilder : public Quenor::XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override;
    QString itemMimeType() const override;
};

class QUENOR_TESTS_EXPORT CaldavListTodoQueryBuilder : public Quenor::XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override;
    QString itemMimeType() const override;
};

class QUENOR_TESTS_EXPORT CaldavListJournalQueryBuilder : public Quenor::XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override;
    QString itemMimeType() const override;
};

// Parameter "urls": the items to fetch.
class QUENOR_TESTS_EXPORT CaldavMultigetQueryBuilder : public Quenor::XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override;
    QString itemMimeType() const override;
};

// Parameters "component" (empty: every component of VCALENDAR), "start" and
// "end" (the optional time range, on the component), "withData".
class QUENOR_TESTS_EXPORT CaldavItemsQueryBuilder : public Quenor::XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override;
    QString itemMimeType() const override;
};
