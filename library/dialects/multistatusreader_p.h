// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include "dialects/davxmlfragment_p.h"
#include "dialects/utf8streamcheck_p.h"

#include <Quenor/quenor_export.h>

#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QString>
#include <QXmlStreamReader>

#include <functional>
#include <memory>

namespace Quenor {

// One DAV:propstat of a response, with what the jobs read from it.
struct QUENOR_TESTS_EXPORT DavPropstatRead
{
    QString status; // DAV:status text
    QString etag; // DAV:getetag
    // The data property the reader was asked for (calendar-data,
    // address-data), all its character data; hasData tells an empty element
    // from a missing one.
    QString data;
    bool hasData = false;
    // The data was longer than the reader's bound and is left out.
    bool dataTooLarge = false;
    bool hasResourceType = false;
    bool isCollection = false; // DAV:resourcetype holds DAV:collection
    // Only when the reader builds elements: this propstat as a small
    // document of its own, for dialect code that reads QDomElements. Its
    // DAV:status is left out: that is `status`.
    QDomDocument document;
    QDomElement element() const { return document.documentElement(); }
    // Only when the reader builds fragments: the same elements as a
    // DavXmlFragment, much cheaper to build.
    DavXmlFragment fragment;
    DavXmlElement fragmentElement() const { return fragment.root(); }

    // RFC 4918, 14.22: the status applies to every property of the propstat.
    bool isSuccess() const;
    // `data` as UTF-8 in a buffer of its own size: it is what an item keeps.
    QByteArray dataBytes() const;
};

// One DAV:response of a multistatus.
struct QUENOR_TESTS_EXPORT DavResponseRead
{
    QString href; // the first DAV:href, text as written
    // The status of the response itself (RFC 4918, 14.24), e.g. 404 for an
    // item a sync-collection report lists as removed (RFC 6578, 3.5).
    QString status;
    QList<DavPropstatRead> propstats;
    // Local name of the first child of DAV:error, e.g.
    // "number-of-matches-within-limits" (RFC 6578, 3.6).
    QString errorCondition;

    // The last successful propstat, or null.
    const DavPropstatRead *lastSuccessfulPropstat() const;
    // The HTTP status number in `status`; 0 without one.
    int statusCode() const;
};

// What the responses a job's readers handed over cost to keep, in bytes,
// over every answer of the job (a query sent in parts, sync rounds): the
// answers are not kept, the values made of them are, and those can cost
// more than the bytes they came in.
struct QUENOR_TESTS_EXPORT KeptBudget
{
    qint64 limit = 0; // zero or less: no limit
    qint64 spent = 0;
};

/*
 * Reads a multistatus answer (RFC 4918, 13) as its bytes come, response by
 * response, so memory follows one response and not the whole answer. The
 * handler gets each response when its end tag has been read.
 *
 * Refused as not well-formed, as the DOM reader does: a document type
 * declaration (entities could expand a few bytes into gigabytes) and
 * elements nested deeper than maxXmlAnswerDepth.
 */
class QUENOR_TESTS_EXPORT MultistatusReader
{
public:
    using ResponseHandler = std::function<void(DavResponseRead &response)>;

    explicit MultistatusReader(ResponseHandler handler);
    ~MultistatusReader();

    // The property whose text is collected as DavPropstatRead::data.
    void setDataProperty(const QString &namespaceUri, const QString &localName);
    // Builds DavPropstatRead::element for every propstat.
    void setBuildElements(bool build);
    // Builds DavPropstatRead::fragment for every propstat.
    void setBuildFragments(bool build);

    // At most `count` responses (zero or less: any number): the reader
    // fails when the next one ends, before handing it over.
    void setMaximumResponses(qint64 count);
    // Data properties longer than `characters` are left out (data empty,
    // dataTooLarge set) as they are read, rather than collected.
    void setMaximumDataSize(qint64 characters);
    // Whether the reader failed at the response bound.
    bool isOverResponseBound() const;
    // Charges keptCost() of every response to `budget` (which the readers
    // of one job share) before handing it over; the reader fails at the
    // response that would take it past the limit.
    void setKeptBudget(std::shared_ptr<KeptBudget> budget);
    // Whether the reader failed at the budget's limit.
    bool isOverKeptBudget() const;
    // Whether the reader failed at either bound: nothing more of the answer
    // is worth reading.
    bool isOverBound() const { return overResponseBound || overKeptBudget; }
    // About what the values a job makes of `response` hold: its texts as
    // they keep them (hrefs twice, as URL and key; UTF-16 strings, data as
    // UTF-8) and a share for the values and their indexes. Rather more than
    // less: a bound is only as good as its count.
    static qint64 keptCost(const DavResponseRead &response);

    // Reads as far as `chunk` allows; the rest waits for the next chunk.
    void addData(const QByteArray &chunk);
    // The end of the answer. True if it was a complete, well-formed
    // document whose root is DAV:multistatus (or, leniently, any element
    // named multistatus, whatever its case).
    bool finish();

    // Whether the root was DAV:multistatus exactly (namespace and name).
    bool isDavMultistatus() const;
    bool hasFailed() const;
    // The reason for a failure, for the debug log.
    QString failureText() const;
    // Where reading stopped, translated, for the user: line and column,
    // the reason, and the item whose response was being read (or the last
    // one read before it). Empty when it did not fail or saw no bytes.
    QString failurePlace() const;
    // DAV:sync-token of the multistatus (RFC 6578, 6.4); empty without one.
    QString syncToken() const;
    int responseCount() const;

private:
    // What an open element is to the reader.
    enum class Kind : quint8 {
        Root,
        Response,
        Href,
        ResponseStatus,
        Error,
        Propstat,
        PropstatStatus,
        Prop,
        Etag,
        ResourceType,
        Data,
        SyncToken,
        Other
    };

    void readTokens();
    // `chunk` with long runs of text cut into pieces (see addData()).
    QByteArray cutLongText(const QByteArray &chunk);
    void startElement();
    void endElement();
    void feed(const QByteArray &bytes);
    void fail(const QString &why);
    // A failure at a place the reader does not know itself.
    void fail(const QString &why, qint64 line, qint64 column);
    // `text` as a string shared with earlier elements of the same name or
    // namespace: each built element would otherwise hold copies of its own.
    QString interned(QStringView text);

    ResponseHandler handler;
    // From the first bytes to the end of the document only (addData()).
    std::unique_ptr<QXmlStreamReader> reader;
    Utf8StreamCheck utf8;
    QString dataNamespace;
    QString dataName;
    bool buildElements = false;
    bool buildFragments = false;

    QList<Kind> open; // the open elements, outermost first
    bool rootIsMultistatus = false;
    bool rootIsDavMultistatus = false;
    bool failed = false;
    bool complete = false;
    QString failure;

    DavResponseRead response; // the one being read
    bool hrefSeen = false;
    bool hrefRead = false; // its href's end tag has been read
    QString lastHref; // of the last complete response
    // Where the reader stood when it failed (from 1), or 0.
    qint64 failureLine = 0;
    qint64 failureColumn = 0;
    DavPropstatRead propstat;
    // The text being collected, and the depth of the element it belongs to.
    QString *textTarget = nullptr;
    qsizetype textDepth = 0;
    bool textHadCData = false;
    // Element building for the current propstat (into propstat.document).
    QDomNode buildParent;
    // The same for propstat.fragment: the open element's index, or -1.
    qsizetype fragmentParent = -1;
    QList<QString> names; // see interned()
    // Open elements inside one that is not built (the propstat's status).
    qsizetype skippedDepth = 0;
    QString syncTokenText;
    int responses = 0;
    qint64 maxResponses = 0;
    qint64 maxDataSize = 0;
    bool overResponseBound = false;
    std::shared_ptr<KeptBudget> keptBudget;
    bool overKeptBudget = false;
    // Where the bytes fed so far end, for cutLongText(): in text, a
    // reference, markup (a quote open in it), a comment or a CDATA section.
    enum class ByteState : quint8 { Text, Reference, Markup, Comment, CData };
    ByteState byteState = ByteState::Text;
    char quote = 0;
    qsizetype textRun = 0; // bytes of text or CDATA since the last cut or markup
    // The last nine bytes, for "<!--", "<![CDATA[" and their ends: eight in
    // `lastBytes` (the latest lowest), the one before them in `lastByteBefore`.
    quint64 lastBytes = 0;
    char lastByteBefore = 0;
};

} // namespace Quenor
