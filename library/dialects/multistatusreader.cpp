// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "dialects/multistatusreader_p.h"

#include "dialects/davnamespaces_p.h"
#include "dialects/xmlanswerparser_p.h"

#include <Orvel/orveli18n.h>

#include <QUrl>
#include <QXmlStreamAttributes>

using namespace Qt::StringLiterals;

namespace Quenor {

bool DavPropstatRead::isSuccess() const
{
    return status.contains("200"_L1);
}

QByteArray DavPropstatRead::dataBytes() const
{
    // The conversion reserves room for the worst case, three bytes a
    // character; thousands of items would each keep that slack.
    QByteArray bytes = data.toUtf8();
    bytes.squeeze();
    return bytes;
}

const DavPropstatRead *DavResponseRead::lastSuccessfulPropstat() const
{
    for (auto it = propstats.crbegin(); it != propstats.crend(); ++it) {
        if (it->isSuccess()) {
            return &*it;
        }
    }
    return nullptr;
}

int DavResponseRead::statusCode() const
{
    // "HTTP/1.1 404 Not Found" (RFC 4918, 14.28)
    const QStringList parts = status.simplified().split(u' ');
    if (parts.size() < 2) {
        return 0;
    }
    bool ok = false;
    const int code = parts.at(1).toInt(&ok);
    return ok && code >= 100 && code <= 999 ? code : 0;
}

MultistatusReader::MultistatusReader(ResponseHandler handler) : handler(std::move(handler)) { }

MultistatusReader::~MultistatusReader() = default;

void MultistatusReader::setDataProperty(const QString &namespaceUri, const QString &localName)
{
    dataNamespace = namespaceUri;
    dataName = localName;
}

void MultistatusReader::setMaximumResponses(qint64 count)
{
    maxResponses = count;
}

void MultistatusReader::setMaximumDataSize(qint64 characters)
{
    maxDataSize = characters;
}

bool MultistatusReader::isOverResponseBound() const
{
    return overResponseBound;
}

void MultistatusReader::setKeptBudget(std::shared_ptr<KeptBudget> budget)
{
    keptBudget = std::move(budget);
}

bool MultistatusReader::isOverKeptBudget() const
{
    return overKeptBudget;
}

namespace {
// What a string of `length` UTF-16 units costs on the heap: its header,
// the units and the allocator's own word, rounded up as malloc does.
qint64 stringCost(qsizetype length)
{
    return length > 0 ? ((24 + 2 * qint64(length) + 2 + 15) & ~qint64(15)) : 0;
}

// The same for `text` kept as UTF-8, as item data is.
qint64 utf8Cost(const QString &text)
{
    qint64 bytes = 0;
    for (const QChar c : text) {
        // A surrogate pair is four bytes, two for each half.
        bytes += c.unicode() < 0x80 ? 1 : c.unicode() < 0x800 || c.isSurrogate() ? 2 : 3;
    }
    return bytes > 0 ? ((24 + bytes + 1 + 15) & ~qint64(15)) : 0;
}
} // namespace

qint64 MultistatusReader::keptCost(const DavResponseRead &response)
{
    // An item, a collection or a removal as a job keeps it: its private
    // data and URL, their strings' headers, a list slot and an index entry
    // (measured at 300 to 450 bytes for a query's item, the allocator's
    // slack among them).
    constexpr qint64 perResponse = 224;
    // The href as a URL's path and as the key of the index, which adds the
    // origin (a display URL).
    qint64 cost = perResponse + stringCost(response.href.size()) + stringCost(response.href.size() + 64);
    // An href that is no absolute path makes a whole URL of its own, with
    // strings of its own (see HrefResolver::resolveDavUrl()).
    if (!response.href.trimmed().startsWith(u'/')) {
        cost += 256 + stringCost(response.href.size() + 64);
    }
    for (const DavPropstatRead &propstat : response.propstats) {
        cost += stringCost(propstat.etag.size()) + utf8Cost(propstat.data);
        // A collection keeps the texts of its properties (name, colour,
        // tokens, privileges), each in a string of its own.
        for (qsizetype i = 0; i < propstat.fragment.size(); ++i) {
            const DavXmlFragment::Node &node = propstat.fragment.node(i);
            cost += 32 + stringCost(node.text.size());
            for (const DavXmlFragment::Attribute &attribute : node.attributes) {
                cost += stringCost(attribute.value.size());
            }
        }
    }
    return cost;
}

void MultistatusReader::setBuildElements(bool build)
{
    buildElements = build;
}

void MultistatusReader::setBuildFragments(bool build)
{
    buildFragments = build;
}

void MultistatusReader::addData(const QByteArray &chunk)
{
    // The stream reader decodes all it holds into one string, two bytes a
    // character, and keeps the previous one while it does: fed in slices,
    // that stays small whatever size the chunks come in.
    constexpr qsizetype slice = 16 * 1024;
    if (!reader && !failed && !complete && !chunk.isEmpty()) {
        // Made with the first bytes and dropped at the end of the document:
        // a job may wait on several answers, and a stream reader holds its
        // stacks and buffers (about 13 KiB empty) as long as it exists.
        reader = std::make_unique<QXmlStreamReader>();
        reader->setNamespaceProcessing(true);
    }
    for (qsizetype from = 0; from < chunk.size() && !failed && !complete; from += slice) {
        feed(utf8.take(chunk.size() <= slice ? chunk : chunk.mid(from, slice)));
    }
    if (complete || failed) {
        reader.reset();
    }
}

namespace {
// The last bytes read, most recent lowest, for the markers of comments and
// CDATA sections that may straddle two chunks.
constexpr quint64 packed(const char *text)
{
    quint64 value = 0;
    for (; *text; ++text) {
        value = (value << 8) | uchar(*text);
    }
    return value;
}

constexpr bool endsWith(quint64 last, quint64 marker, int length)
{
    return (last & (length >= 8 ? ~quint64(0) : (quint64(1) << (8 * length)) - 1)) == marker;
}
} // namespace

QByteArray MultistatusReader::cutLongText(const QByteArray &chunk)
{
    // The stream reader hands over a text (or CDATA section) only once it
    // has read all of it: an item of 200 MB would sit in it whole, twice its
    // size as UTF-16, before the data bound could drop it. An empty comment
    // every 64 KiB of text makes it hand the text over in pieces; the
    // character data stays what it was. A cut goes before an ASCII byte,
    // so never into a UTF-8 sequence, and never into a reference.
    constexpr qsizetype longRun = 64 * 1024;
    constexpr quint64 commentOpen = packed("<!--");
    constexpr quint64 commentClose = packed("-->");
    constexpr quint64 cdataOpen = packed("![CDATA["); // after a '<'
    constexpr quint64 cdataClose = packed("]]>");
    const char *const bytes = chunk.constData();
    const qsizetype size = chunk.size();
    QByteArray out;
    qsizetype copied = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const char c = bytes[i];
        const bool inText = byteState == ByteState::Text || byteState == ByteState::CData;
        if (inText && textRun >= longRun && uchar(c) < 0x80 && c != '<' && c != '&' && c != ']' && c != '>') {
            out += QByteArrayView(chunk).sliced(copied, i - copied);
            out += byteState == ByteState::Text ? QByteArrayView("<!---->")
                                                : QByteArrayView("]]><!----><![CDATA[");
            copied = i;
            textRun = 0;
        }
        const quint64 before = lastBytes;
        lastByteBefore = char(before >> 56);
        lastBytes = (before << 8) | uchar(c);
        switch (byteState) {
        case ByteState::Text:
            if (c == '<') {
                byteState = ByteState::Markup;
                textRun = 0;
            } else if (c == '&') {
                byteState = ByteState::Reference;
            } else {
                ++textRun;
            }
            break;
        case ByteState::Reference:
            if (c == ';') {
                byteState = ByteState::Text;
            }
            break;
        case ByteState::Markup:
            if (quote) {
                quote = c == quote ? 0 : quote;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                byteState = ByteState::Text;
                textRun = 0;
            } else if (endsWith(lastBytes, commentOpen, 4)) {
                byteState = ByteState::Comment;
            } else if (lastByteBefore == '<' && lastBytes == cdataOpen) {
                byteState = ByteState::CData;
                textRun = 0;
            }
            break;
        case ByteState::Comment:
            if (endsWith(lastBytes, commentClose, 3)) {
                byteState = ByteState::Text;
                textRun = 0;
            }
            break;
        case ByteState::CData:
            if (endsWith(lastBytes, cdataClose, 3)) {
                byteState = ByteState::Text;
                textRun = 0;
            } else {
                ++textRun;
            }
            break;
        }
    }
    if (copied == 0) {
        return chunk;
    }
    out += QByteArrayView(chunk).sliced(copied);
    return out;
}

void MultistatusReader::feed(const QByteArray &bytes)
{
    if (!bytes.isEmpty()) {
        // Elements and fragments would take a cut text as several nodes.
        reader->addData(buildElements || buildFragments ? bytes : cutLongText(bytes));
        readTokens();
    }
    // The reader has read all before the bad byte: the response it is in
    // is known.
    if (utf8.failed() && !failed && !complete) {
        fail(orvelI18nd("libquenor6", "the answer holds bytes that are not UTF-8").toString(), utf8.line(),
            utf8.column());
    }
}

bool MultistatusReader::finish()
{
    if (reader && !failed && !complete) {
        feed(utf8.rest());
    }
    if (!failed && !complete) {
        fail(reader && reader->hasError() && reader->error() != QXmlStreamReader::PrematureEndOfDocumentError
                ? reader->errorString()
                : orvelI18nd("libquenor6", "the answer ends early").toString());
    }
    reader.reset();
    return !failed && rootIsMultistatus;
}

bool MultistatusReader::isDavMultistatus() const
{
    return !failed && rootIsDavMultistatus;
}

bool MultistatusReader::hasFailed() const
{
    return failed;
}

QString MultistatusReader::failureText() const
{
    return failure;
}

QString MultistatusReader::syncToken() const
{
    return syncTokenText;
}

int MultistatusReader::responseCount() const
{
    return responses;
}

namespace {
// Text from the answer as a message may show it: without control characters
// and not too long (the server chose it).
QString shown(QString text)
{
    text.removeIf([](QChar c) {
        return c.category() == QChar::Other_Control;
    });
    constexpr qsizetype longest = 200;
    if (text.size() > longest) {
        text = text.first(longest - 1) + u'\u2026';
    }
    return text;
}

// An href decoded, without user information.
QString shownHref(const QString &href)
{
    const QUrl url(href.trimmed());
    return shown(url.isValid() ? url.toDisplayString(QUrl::RemoveUserInfo) : href.trimmed());
}
} // namespace

QString MultistatusReader::failurePlace() const
{
    if (!failed || failureLine < 1) {
        return QString();
    }
    // The response being read is named once its href is complete.
    if (hrefRead && !response.href.trimmed().isEmpty()) {
        return orvelI18nd("libquenor6", "Reading stopped at line %1, column %2, in the response for %3: %4")
            .subs(QString::number(failureLine))
            .subs(QString::number(failureColumn))
            .subs(shownHref(response.href))
            .subs(shown(failure))
            .toString();
    }
    if (!lastHref.trimmed().isEmpty()) {
        return orvelI18nd(
            "libquenor6", "Reading stopped at line %1, column %2, after the response for %3: %4")
            .subs(QString::number(failureLine))
            .subs(QString::number(failureColumn))
            .subs(shownHref(lastHref))
            .subs(shown(failure))
            .toString();
    }
    return orvelI18nd("libquenor6", "Reading stopped at line %1, column %2: %3")
        .subs(QString::number(failureLine))
        .subs(QString::number(failureColumn))
        .subs(shown(failure))
        .toString();
}

void MultistatusReader::fail(const QString &why)
{
    // The reader counts lines from 1 and columns from 0.
    fail(why, reader ? reader->lineNumber() : 0, reader ? reader->columnNumber() + 1 : 0);
}

void MultistatusReader::fail(const QString &why, qint64 line, qint64 column)
{
    failed = true;
    failure = why;
    failureLine = line;
    failureColumn = column;
    // Dropped by the caller: it may be in the middle of a token.
    if (reader) {
        reader->clear();
    }
}

void MultistatusReader::readTokens()
{
    while (!failed && !complete) {
        switch (reader->readNext()) {
        case QXmlStreamReader::Invalid:
            // More bytes may complete what is cut off; anything else is final.
            if (reader->error() != QXmlStreamReader::PrematureEndOfDocumentError) {
                fail(reader->errorString());
            }
            return;
        case QXmlStreamReader::DTD:
            fail(orvelI18nd("libquenor6", "the answer holds a document type declaration").toString());
            return;
        case QXmlStreamReader::StartElement:
            if (open.size() >= maxXmlAnswerDepth) {
                fail(orvelI18nd("libquenor6", "the answer's elements are nested too deep").toString());
                return;
            }
            startElement();
            break;
        case QXmlStreamReader::EndElement:
            endElement();
            break;
        case QXmlStreamReader::Characters:
            if (textTarget == &propstat.data && maxDataSize > 0
                && (propstat.dataTooLarge || propstat.data.size() + reader->text().size() > maxDataSize)) {
                // Too large to keep: what came is dropped, the rest not collected.
                if (!propstat.dataTooLarge) {
                    propstat.dataTooLarge = true;
                    propstat.data = QString();
                }
            } else if (textTarget) {
                // Most elements have one text token: taken as it is, the
                // text is sized to fit and needs no squeeze().
                if (textTarget->isEmpty() && !reader->text().isEmpty()) {
                    *textTarget = reader->text().toString();
                } else {
                    *textTarget += reader->text();
                }
                textHadCData = textHadCData || reader->isCDATA();
            }
            // A DOM parser drops text that is only white space between elements.
            if ((!buildParent.isNull() || fragmentParent >= 0) && skippedDepth == 0
                && (reader->isCDATA() || !reader->isWhitespace())) {
                const QString text = reader->text().toString();
                if (!buildParent.isNull()) {
                    buildParent.appendChild(propstat.document.createTextNode(text));
                }
                if (fragmentParent >= 0) {
                    propstat.fragment.addText(fragmentParent, text);
                }
            }
            break;
        case QXmlStreamReader::EndDocument:
            complete = true;
            return;
        default:
            break;
        }
    }
}

QString MultistatusReader::interned(QStringView text)
{
    for (const QString &known : std::as_const(names)) {
        // The size first: most names differ in it, and the call is dearer.
        if (known.size() == text.size() && known == text) {
            return known;
        }
    }
    // A few dozen names cover any real answer; more are not kept, so an
    // answer of ever new names costs no more than without.
    constexpr qsizetype maxNames = 64;
    QString copy = text.toString();
    if (names.size() < maxNames) {
        names.append(copy);
    }
    return copy;
}

void MultistatusReader::startElement()
{
    const QStringView ns = reader->namespaceUri();
    const QStringView name = reader->name();
    const bool dav = ns == DavNs::uri;
    const Kind parent = open.isEmpty() ? Kind::Other : open.constLast();
    Kind kind = Kind::Other;

    if (open.isEmpty()) {
        kind = Kind::Root;
        rootIsMultistatus = name.compare(DavNs::multistatus, Qt::CaseInsensitive) == 0;
        rootIsDavMultistatus = dav && name == DavNs::multistatus;
    } else if (parent == Kind::Root) {
        if (dav && name == DavNs::response) {
            kind = Kind::Response;
            response = DavResponseRead();
            hrefSeen = false;
            hrefRead = false;
        } else if (dav && name == "sync-token"_L1) {
            kind = Kind::SyncToken;
            syncTokenText.clear();
            textTarget = &syncTokenText;
        }
    } else if (parent == Kind::Response) {
        if (dav && name == DavNs::href && !hrefSeen) {
            kind = Kind::Href;
            hrefSeen = true;
            textTarget = &response.href;
        } else if (dav && name == DavNs::status) {
            kind = Kind::ResponseStatus;
            textTarget = &response.status;
        } else if (dav && name == DavNs::propstat) {
            kind = Kind::Propstat;
            propstat = DavPropstatRead();
            if (buildElements) {
                QDomElement element = propstat.document.createElementNS(
                    interned(reader->namespaceUri()), interned(reader->qualifiedName()));
                propstat.document.appendChild(element);
                buildParent = element;
            }
            if (buildFragments) {
                fragmentParent = propstat.fragment.addElement(-1, interned(reader->namespaceUri()),
                    interned(reader->name()), interned(reader->qualifiedName()));
            }
        } else if (dav && name == "error"_L1) {
            kind = Kind::Error;
        }
    } else if (parent == Kind::Error) {
        if (response.errorCondition.isEmpty()) {
            response.errorCondition = name.toString();
        }
    } else if (parent == Kind::Propstat) {
        if (dav && name == DavNs::prop) {
            kind = Kind::Prop;
        } else if (dav && name == DavNs::status) {
            kind = Kind::PropstatStatus;
            textTarget = &propstat.status;
        }
    } else if (parent == Kind::Prop) {
        if (dav && name == DavNs::getetag) {
            kind = Kind::Etag;
            textTarget = &propstat.etag;
        } else if (dav && name == DavNs::resourcetype) {
            kind = Kind::ResourceType;
            propstat.hasResourceType = true;
        } else if (!dataName.isEmpty() && name == dataName && ns == dataNamespace) {
            kind = Kind::Data;
            propstat.hasData = true;
            textTarget = &propstat.data;
        }
    } else if (parent == Kind::ResourceType) {
        if (dav && name == DavNs::collection) {
            propstat.isCollection = true;
        }
    }

    if (textTarget && textDepth == 0) {
        textDepth = open.size() + 1;
        textHadCData = false;
    }
    const bool building = !buildParent.isNull() || fragmentParent >= 0;
    if (building && kind != Kind::Propstat && (skippedDepth > 0 || kind == Kind::PropstatStatus)) {
        // The propstat's status is read into `status`; nobody reads it as an element.
        ++skippedDepth;
    } else if (building && kind != Kind::Propstat) {
        const QXmlStreamAttributes attributes = reader->attributes();
        if (!buildParent.isNull()) {
            QDomElement element = propstat.document.createElementNS(
                interned(reader->namespaceUri()), interned(reader->qualifiedName()));
            for (const QXmlStreamAttribute &attribute : attributes) {
                element.setAttributeNS(attribute.namespaceUri().toString(),
                    attribute.qualifiedName().toString(), attribute.value().toString());
            }
            buildParent.appendChild(element);
            buildParent = element;
        }
        if (fragmentParent >= 0) {
            QList<DavXmlFragment::Attribute> read;
            read.reserve(attributes.size());
            for (const QXmlStreamAttribute &attribute : attributes) {
                read.append({ attribute.namespaceUri().toString(), attribute.qualifiedName().toString(),
                    attribute.value().toString() });
            }
            fragmentParent = propstat.fragment.addElement(fragmentParent, interned(reader->namespaceUri()),
                interned(reader->name()), interned(reader->qualifiedName()), std::move(read));
        }
    }
    open.append(kind);
}

void MultistatusReader::endElement()
{
    if (textTarget && textDepth == open.size()) {
        // As a DOM parser has it: an element with only white space is empty.
        if (!textHadCData && QStringView(*textTarget).trimmed().isEmpty()) {
            textTarget->clear();
        } else if (textTarget != &propstat.data) {
            // Appending left room to grow; an etag or href may be kept for long.
            textTarget->squeeze();
        }
        textTarget = nullptr;
        textDepth = 0;
    }
    const Kind kind = open.takeLast();
    if (skippedDepth > 0) {
        --skippedDepth;
    } else {
        if (!buildParent.isNull()) {
            buildParent = kind == Kind::Propstat ? QDomNode() : buildParent.parentNode();
        }
        if (fragmentParent >= 0) {
            fragmentParent = kind == Kind::Propstat ? -1 : propstat.fragment.node(fragmentParent).parent;
        }
    }
    if (kind == Kind::Href) {
        hrefRead = true;
    } else if (kind == Kind::Propstat) {
        response.propstats.append(std::move(propstat));
        propstat = DavPropstatRead();
    } else if (kind == Kind::Response) {
        if (maxResponses > 0 && responses >= maxResponses) {
            overResponseBound = true;
            fail(u"more than %1 responses"_s.arg(maxResponses));
            return;
        }
        if (keptBudget) {
            const qint64 cost = keptCost(response);
            if (keptBudget->limit > 0 && keptBudget->spent + cost > keptBudget->limit) {
                overKeptBudget = true;
                fail(u"more than %1 bytes to keep"_s.arg(keptBudget->limit));
                return;
            }
            keptBudget->spent += cost;
        }
        ++responses;
        lastHref = response.href;
        handler(response);
        response = DavResponseRead();
        hrefRead = false;
    }
}

} // namespace Quenor
