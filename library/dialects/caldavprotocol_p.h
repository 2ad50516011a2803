// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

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
    Quenor::BuilderPtr collectionCreateBuilder() const override;
    bool createsWithMkcalendar() const override;
    // RFC 4791, 7.10: the busy time of the calendar between two UTC times.
    Quenor::BuilderPtr freeBusyQueryBuilder(const QString &start, const QString &end) const;
    // RFC 6638, 5.1 and RFC 5546, 3.3.2: the iCalendar VFREEBUSY request a
    // scheduling outbox takes, asking about `attendee` for `organizer`;
    // times in UTC as "20260105T080000Z".
    QByteArray freeBusyRequest(const QString &start, const QString &end, const QString &organizer,
        const QString &attendee, const QString &uid, const QString &stamp) const;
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

// MKCALENDAR, or the PROPPATCH after a plain MKCOL; see the base.
class QUENOR_TESTS_EXPORT CaldavCollectionCreateQueryBuilder : public Quenor::DavCollectionCreateQueryBuilder
{
protected:
    Quenor::PropertyName createRoot() const override;
    void appendResourceType(QDomDocument &document, QDomElement &prop, bool forPatch) const override;
    void appendDialectProperties(QDomDocument &document, QDomElement &prop) const override;
};

// Parameters "start" and "end": the time range, UTC, copied as given.
class QUENOR_TESTS_EXPORT CaldavFreeBusyQueryBuilder : public Quenor::XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override;
    QString itemMimeType() const override;
};
