// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include <Quenor/davcollectionsfetchjob.h>
#include <Quenor/davprincipalhomesetsfetchjob.h>

#include "dialects/davnamespaces_p.h"
#include "dialects/davprotocolbase_p.h"
#include "dialects/multistatusreader_p.h"
#include "dialects/xmlhelpers_p.h"
#include "framework/davjobbase_p.h"
#include "framework/davprotocolregistry_p.h"
#include "framework/davrequestfactory_p.h"
#include "jobs/davurlresolution_p.h"
#include "jobs/displaykeyset_p.h"
#include "values/davlogging_p.h"

#include <Orvel/orvelio.h>

#include <QColor>
#include <QHash>

#include <algorithm>
#include <memory>
#include <utility>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {

// Apple writes calendar colours as #RRGGBBAA; QColor reads eight digits as #AARRGGBB.
QColor colorFromText(const QString &text)
{
    // Text that is no colour gives an invalid QColor, which readResponse() takes as no colour at
    // all.
    if (!QColor::isValidColorName(text)) {
        return QColor();
    }
    // Nine characters are '#' and eight digits, so the last pair moves to the front: "#FF000080"
    // becomes "#80FF0000", red at half opacity. Names and shorter forms go to QColor unchanged.
    if (text.size() == 9 && text.startsWith(u'#')) {
        return QColor::fromString(QString(u'#' + text.mid(7, 2) + text.mid(1, 6)));
    }
    return QColor::fromString(text);
}
// A text a collection keeps for long, without the room to grow that text()
// of several nodes leaves (a text already of its size stays shared).
QString keptText(QString text)
{
    if (text.capacity() > text.size()) {
        text.squeeze();
    }
    return text;
}
} // namespace

// Which protocols' collections one listing takes from its answer.
struct ListingReads
{
    bool own = true; // the configured URL's protocol
    bool also = false; // the one of setAlsoProtocol()
};

class DavCollectionsFetchJobPrivate : public DavJobBasePrivate
{
public:
    void askCollections(const QUrl &url, ListingReads reads);
    void handleHomeSets(DavPrincipalHomeSetsFetchJob *job);
    void askHomeSets(const QStringList &hrefs, ListingReads reads);
    // Each home set once, read for the protocols whose home set it is.
    void askBothHomeSets(const QStringList &own, const QStringList &also);
    void handleCollections(OrvelJob *job, MultistatusReader &reader, ListingReads reads);
    void readResponse(const DavResponseRead &response, const HrefResolver &hrefs, ListingReads reads,
        QList<DavCollection> &found);
    ListingReads allReads() const { return { true, alsoProtocol != nullptr }; }
    void finishRequest();

    DavUrl url;
    QList<DavCollection> collections;
    // Display URLs of `collections`: the first answer to list one wins.
    DisplayKeySet knownLocations { [this](qsizetype position) {
        return collections.at(position).url().toDisplayString();
    } };
    // What each answer in flight listed so far.
    QHash<const OrvelJob *, QList<DavCollection>> pending;
    int outstandingRequests = 0;
    const DavProtocolBase *protocol = nullptr;
    Error homeSetFailure; // a home set that could not be asked
    QStringList homeSets; // listed below, without user information
    QStringList alsoHomeSets; // the same for the other protocol
    bool knownHomeSets = false; // given by the caller: no fallback
    Protocol alsoProtocolNumber = CalDav;
    const DavProtocolBase *alsoProtocol = nullptr; // also read from the answers
    bool wantAlso = false;
    DavCollectionsFetchJob::ChangeMarkers changeMarkers = DavCollectionsFetchJob::CTagMarker;

    Q_DECLARE_PUBLIC(DavCollectionsFetchJob)
};

void DavCollectionsFetchJobPrivate::askCollections(const QUrl &requestUrl, ListingReads reads)
{
    Q_Q(DavCollectionsFetchJob);
    ++outstandingRequests;
    QString body;
    {
        // The own protocol's body asks for what the other one reads too.
        const BuilderPtr builder
            = (reads.own || !alsoProtocol ? protocol : alsoProtocol)->collectionQueryBuilder();
        builder->setParameter(u"withoutCTag"_s, !changeMarkers.testFlag(DavCollectionsFetchJob::CTagMarker));
        builder->setParameter(
            u"withSyncToken"_s, changeMarkers.testFlag(DavCollectionsFetchJob::SyncTokenMarker));
        body = builder->buildDocument().toString(1);
    }
    OrvelIO::DavJob *request = track(createPropFindRequest(requestUrl, body, u"1"_s));
    const HrefResolver hrefs(requestUrl, url.url(), HrefResolver::PutCredentials);
    auto reader
        = std::make_shared<MultistatusReader>([this, request, hrefs, reads](const DavResponseRead &response) {
              readResponse(response, hrefs, reads, pending[request]);
          });
    reader->setBuildFragments(true);
    streamAnswer(request, q, reader);
    QObject::connect(request, &OrvelJob::result, q, [this, reader, reads](OrvelJob *job) {
        handleCollections(job, *reader, reads);
    });
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
}

void DavCollectionsFetchJobPrivate::handleHomeSets(DavPrincipalHomeSetsFetchJob *job)
{
    if (job->error()) {
        if (job->canRetryLater()) {
            qCDebug(QUENOR_LOG) << "Home-set lookup failed, listing below" << url.toDisplayString()
                                << "instead:" << job->errorText();
            homeSetFailure = job->davError();
            askCollections(url.url(), allReads());
            return;
        }
        setDavError(job->davError());
        // Discovery reports every answer it cannot read with one number.
        if (job->error() == ErrAnswerUnreadable) {
            setError(ErrCollectionFetch);
        }
        setErrorTextFromDavError();
        emitResult();
        return;
    }

    const QStringList homeSets = job->homeSets();
    const QStringList also = alsoProtocol ? job->homeSets(alsoProtocolNumber) : QStringList();
    qCDebug(QUENOR_LOG) << "Found" << homeSets.size() + also.size() << "homesets";
    QStringList shown;
    shown.reserve(homeSets.size() + also.size());
    for (const QString &href : homeSets + also) {
        shown << QUrl(href, QUrl::TolerantMode).toDisplayString(QUrl::RemoveUserInfo);
    }
    qCDebug(QUENOR_LOG) << shown;

    if (alsoProtocol) {
        askBothHomeSets(homeSets, also);
        return;
    }
    if (homeSets.isEmpty()) {
        askCollections(url.url(), allReads());
        return;
    }
    askHomeSets(homeSets, allReads());
}

void DavCollectionsFetchJobPrivate::askHomeSets(const QStringList &hrefs, ListingReads reads)
{
    const QUrl configured = url.url();
    for (const QString &href : hrefs) {
        QUrl homeSetUrl = urlFromHref(configured, href);
        const QString shown = homeSetUrl.adjusted(QUrl::RemoveUserInfo).toString();
        if (reads.own) {
            homeSets.append(shown);
        }
        if (reads.also) {
            alsoHomeSets.append(shown);
        }
        putCredentials(homeSetUrl, configured);
        askCollections(homeSetUrl, reads);
    }
}

void DavCollectionsFetchJobPrivate::askBothHomeSets(const QStringList &own, const QStringList &also)
{
    // Each URL once, read for every protocol that lists there; a protocol
    // without home sets is listed below the configured URL.
    const QUrl configured = url.url();
    struct Listing
    {
        QUrl url; // with the credentials where they may go
        ListingReads reads;
    };
    QList<Listing> listings;
    const auto add = [&](QUrl where, bool ownProtocol, bool homeSet) {
        if (homeSet) {
            (ownProtocol ? homeSets : alsoHomeSets).append(where.adjusted(QUrl::RemoveUserInfo).toString());
            putCredentials(where, configured);
        }
        const QUrl key = where.adjusted(QUrl::RemoveUserInfo | QUrl::StripTrailingSlash);
        auto it = std::find_if(listings.begin(), listings.end(), [&key](const Listing &listing) {
            return listing.url.adjusted(QUrl::RemoveUserInfo | QUrl::StripTrailingSlash) == key;
        });
        if (it == listings.end()) {
            listings.append({ where, ListingReads { false, false } });
            it = listings.end() - 1;
        }
        (ownProtocol ? it->reads.own : it->reads.also) = true;
    };
    for (const auto &[hrefs, ownProtocol] : { std::pair(own, true), std::pair(also, false) }) {
        if (hrefs.isEmpty()) {
            add(configured, ownProtocol, false);
        }
        for (const QString &href : hrefs) {
            add(urlFromHref(configured, href), ownProtocol, true);
        }
    }
    for (const Listing &listing : std::as_const(listings)) {
        askCollections(listing.url, listing.reads);
    }
}

void DavCollectionsFetchJobPrivate::handleCollections(
    OrvelJob *job, MultistatusReader &reader, ListingReads reads)
{
    auto *request = qobject_cast<OrvelIO::DavJob *>(job);
    // Responses are taken only from a complete answer.
    const QList<DavCollection> found = pending.take(job);
    const int responseCode = responseCodeOf(request);
    // An answer without end is no failure a fallback could mend.
    if (recordAnswerTooLong(request, reader, responseCode)) {
        finishRequest();
        return;
    }
    if (isFailedRequest(request, responseCode)) {
        if (request && request->url() != url.url() && !knownHomeSets) {
            // A home set failed: the configured URL may still list collections.
            homeSetFailure = Error(ErrRequest, responseCode, request->errorText(), request->error());
            askCollections(url.url(), reads);
            --outstandingRequests;
            return;
        }
        recordTransferFailure(ErrRequest, responseCode, request);
        finishRequest();
        return;
    }

    if (!reader.finish()) {
        qCDebug(QUENOR_LOG) << "collection listing unreadable:" << reader.failureText();
        setError(ErrCollectionFetch);
        setErrorTextFromDavError();
        finishRequest();
        return;
    }
    if (q_ptr->error()) {
        finishRequest();
        return;
    }
    const QString configuredShown = url.toDisplayString();
    for (const DavCollection &collection : found) {
        const QString shown = collection.url().toDisplayString();
        if (!knownLocations.insert(shown, collections.size())) {
            continue;
        }
        collections.append(collection);
        Q_Q(DavCollectionsFetchJob);
        Q_EMIT q->collectionDiscovered(collection.url().protocol(), shown, configuredShown);
    }
    finishRequest();
}

void DavCollectionsFetchJobPrivate::readResponse(const DavResponseRead &response, const HrefResolver &hrefs,
    ListingReads reads, QList<DavCollection> &found)
{
    const DavPropstatRead *propstatRead = response.lastSuccessfulPropstat();
    if (!propstatRead) {
        return;
    }
    QString href = response.href.trimmed();
    if (href.isEmpty()) {
        return;
    }
    if (!href.endsWith(u'/')) {
        href.append(u'/');
    }

    const DavXmlElement propstat = propstatRead->fragmentElement();
    const DavXmlElement prop = propstat.firstChildElement(DavNs::uri, DavNs::prop);
    const DavProtocolBase *dialect = protocol;
    Protocol kind = url.protocol();
    if (!reads.own || !protocol->isCollection(prop)) {
        if (!reads.also || !alsoProtocol || !alsoProtocol->isCollection(prop)) {
            return;
        }
        dialect = alsoProtocol;
        kind = alsoProtocolNumber;
    }
    const DavProtocolBase *asked = reads.own || !alsoProtocol ? protocol : alsoProtocol;

    // The first of each property, as firstChildNS() finds it, in one pass.
    DavXmlElement displayNameElement, ctagElement, syncTokenElement, colorElement, privilegeSet;
    for (DavXmlElement element = prop.firstChildElement(); !element.isNull();
         element = element.nextSiblingElement()) {
        const QString ns = element.namespaceUri();
        const QString name = element.localName();
        DavXmlElement *slot = nullptr;
        if (ns == DavNs::uri) {
            slot = name == DavNs::displayname            ? &displayNameElement
                : name == DavNs::syncToken               ? &syncTokenElement
                : name == DavNs::currentUserPrivilegeSet ? &privilegeSet
                                                         : nullptr;
        } else if (ns == CalendarServerNs::uri && name == CalendarServerNs::getctag) {
            slot = &ctagElement;
        } else if (ns == ICalNs::uri && name == ICalNs::calendarColor) {
            slot = &colorElement;
        }
        if (slot && slot->isNull()) {
            *slot = element;
        }
    }
    const QString displayName = keptText(displayNameElement.text());
    const QString ctag = keptText(ctagElement.text());
    const QString syncToken = keptText(syncTokenElement.text().trimmed());
    // A collection of the other protocol looks as its own discovery gives
    // it: without the properties only this protocol's request asks for.
    if (dialect != asked) {
        colorElement = DavXmlElement();
        privilegeSet = DavXmlElement();
    }
    const QColor color = colorElement.isNull() ? QColor() : colorFromText(colorElement.text());
    const DavCollection::ContentTypes contentTypes = dialect->readContentTypes(propstat);

    DavCollection collection(hrefs.resolveDavUrl(href, kind), displayName, contentTypes);
    collection.setCTag(ctag);
    collection.setSyncToken(syncToken);
    if (color.isValid()) {
        collection.setColor(color);
    }

    const Privileges privileges = privilegeSet.isNull() ? Privileges(All) : privilegesFromSet(privilegeSet);
    collection.setPrivileges(privileges);
    qCDebug(QUENOR_LOG) << collection.url().toDisplayString() << "PRIVS: " << privileges;
    found.append(collection);
}

// Ends one listing, and the job with the last: of two home sets the first brings the count to 1,
// the second to 0 and emits the result.
void DavCollectionsFetchJobPrivate::finishRequest()
{
    if (--outstandingRequests == 0) {
        // What the fallback found is kept, but the discovery is not complete:
        // a caller must not take collections it did not see for deleted.
        if (!q_ptr->error() && homeSetFailure.errorNumber() != NoError) {
            setDavError(homeSetFailure);
            setErrorTextFromDavError();
        }
        emitResult();
    }
}

DavCollectionsFetchJob::DavCollectionsFetchJob(const DavUrl &url, QObject *parent)
    : DavJobBase(new DavCollectionsFetchJobPrivate, parent)
{
    // The signal carries a Protocol; queued connections need it registered by name.
    qRegisterMetaType<Quenor::Protocol>("Quenor::Protocol");
    Q_D(DavCollectionsFetchJob);
    d->url = url;
    // Collections are fewer than items, and each costs more to keep.
    d->maximumResponses = 100000;
}

void DavCollectionsFetchJob::start()
{
    Q_D(DavCollectionsFetchJob);
    d->protocol = protocolFor(d->url.protocol());
    if (!d->protocol) {
        // A protocol number from a stream may lie outside the enumeration.
        d->setError(ErrCollectionFetch);
        d->setErrorTextFromDavError();
        d->emitResultLater();
        return;
    }

    if (d->wantAlso && d->alsoProtocolNumber != d->url.protocol()) {
        d->alsoProtocol = protocolFor(d->alsoProtocolNumber);
    }
    if (d->knownHomeSets) {
        const QStringList known = std::exchange(d->homeSets, {});
        d->askHomeSets(known, d->allReads());
        return;
    }
    if (d->protocol->supportsPrincipalDiscovery()) {
        auto *job = d->track(new DavPrincipalHomeSetsFetchJob(d->url));
        if (d->alsoProtocol) {
            job->setAlsoProtocol(d->alsoProtocolNumber);
        }
        connect(job, &OrvelJob::result, this, [d, job]() {
            d->handleHomeSets(job);
        });
        job->start();
        return;
    }
    d->askCollections(d->url.url(), d->allReads());
}

// An empty list means that none are known and leaves the usual discovery in place.
void DavCollectionsFetchJob::setHomeSets(const QStringList &homeSets)
{
    Q_D(DavCollectionsFetchJob);
    d->homeSets = homeSets;
    d->knownHomeSets = !homeSets.isEmpty();
}

void DavCollectionsFetchJob::setAlsoProtocol(Protocol protocol)
{
    Q_D(DavCollectionsFetchJob);
    d->alsoProtocolNumber = protocol;
    d->wantAlso = true;
}

void DavCollectionsFetchJob::setChangeMarkers(ChangeMarkers markers)
{
    Q_D(DavCollectionsFetchJob);
    d->changeMarkers = markers;
}

// Gives the caller's own list before start(), afterwards the resolved home sets that were asked.
// The configured URL is not added when it serves as a fallback.
QStringList DavCollectionsFetchJob::homeSets() const
{
    Q_D(const DavCollectionsFetchJob);
    return d->homeSets;
}

QStringList DavCollectionsFetchJob::homeSets(Protocol protocol) const
{
    Q_D(const DavCollectionsFetchJob);
    if (protocol == d->url.protocol()) {
        return d->homeSets;
    }
    return d->alsoProtocol && protocol == d->alsoProtocolNumber ? d->alsoHomeSets : QStringList();
}

// May hold entries even when the job ends with an error, as after a fallback.
QList<DavCollection> DavCollectionsFetchJob::collections() const
{
    Q_D(const DavCollectionsFetchJob);
    return d->collections;
}

DavUrl DavCollectionsFetchJob::davUrl() const
{
    Q_D(const DavCollectionsFetchJob);
    return d->url;
}

} // namespace Quenor
