// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "framework/serveranswer_p.h"

#include <Orvel/orvelio.h>

#include <QDomElement>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>
#include <QXmlStreamReader>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {

// Enough for the first lines of any message; a huge page is not scanned whole.
constexpr qsizetype textScanLimit = 16 * 1024;
// More would not fit a line.
constexpr qsizetype maxConditions = 4;

const auto davNs = "DAV:"_L1;
const auto sabreNs = "http://sabredav.org/ns"_L1;

// The text of the element the reader is on, to its end, with the first
// DAV:href found below it.
QString firstHrefBelow(QXmlStreamReader &xml)
{
    QString href;
    int depth = 1;
    while (depth > 0 && !xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            if (href.isEmpty() && xml.namespaceUri() == davNs && xml.name() == "href"_L1) {
                href = xml.readElementText(QXmlStreamReader::IncludeChildElements);
            } else {
                ++depth;
            }
        } else if (xml.isEndElement()) {
            --depth;
        }
    }
    return href;
}

// RFC 4918, 14.5: <!ELEMENT error ANY>, each child a condition; Cyrus and
// Xandikos add DAV:responsedescription, sabre/dav its own message.
ServerAnswer readDavError(const QByteArray &body)
{
    QXmlStreamReader xml(body);
    while (!xml.atEnd() && !xml.isStartElement()) {
        xml.readNext();
    }
    if (!xml.isStartElement() || xml.namespaceUri() != davNs || xml.name() != "error"_L1) {
        return {};
    }
    QStringList conditions;
    QString description;
    QString message;
    // A cut or broken document still says what it said up to there.
    while (xml.readNextStartElement()) {
        const bool dav = xml.namespaceUri() == davNs;
        const bool sabre = xml.namespaceUri() == sabreNs;
        if (dav && xml.name() == "responsedescription"_L1) {
            description = xml.readElementText(QXmlStreamReader::IncludeChildElements);
        } else if (sabre && xml.name() == "message"_L1) {
            message = xml.readElementText(QXmlStreamReader::IncludeChildElements);
        } else if (sabre) {
            xml.skipCurrentElement(); // the exception's class name, the server's version
        } else {
            const QString name = xml.name().toString();
            const QString href = serverText(firstHrefBelow(xml));
            if (conditions.size() < maxConditions) {
                conditions.append(href.isEmpty() ? name : name + u" ("_s + href + u')');
            }
        }
    }
    return { serverText(conditions.join(u", "_s)),
        serverText(description.isEmpty() ? message : description) };
}

QString decodeEntities(QString text)
{
    static const std::pair<QLatin1StringView, QChar> entities[] = {
        { "&lt;"_L1, u'<' },
        { "&gt;"_L1, u'>' },
        { "&quot;"_L1, u'"' },
        { "&#39;"_L1, u'\'' },
        { "&apos;"_L1, u'\'' },
        { "&nbsp;"_L1, u' ' },
        { "&amp;"_L1, u'&' },
    };
    for (const auto &[entity, character] : entities) {
        text.replace(entity, QString(character));
    }
    return text;
}

// The visible text of an error page, a line per block.
QString pageText(QString text)
{
    // The title usually repeats the status; the page's own words are in the body.
    const qsizetype bodyStart = text.indexOf("<body"_L1, 0, Qt::CaseInsensitive);
    if (bodyStart >= 0) {
        text = text.mid(bodyStart);
    }
    static const QRegularExpression hidden(u"<(script|style)\\b.*?</\\1\\s*>"_s,
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    text.remove(hidden);
    static const QRegularExpression blockEnd(u"</?(p|div|h[1-6]|br|li|tr|title|pre|hr|address)\\b[^>]*>"_s,
        QRegularExpression::CaseInsensitiveOption);
    text.replace(blockEnd, u"\n"_s);
    static const QRegularExpression tag(u"<[^>]*>"_s);
    text.remove(tag);
    return decodeEntities(text);
}

// The start of `body` as UTF-8 text; empty when it is no text (invalid
// UTF-8, NUL bytes), so that binary answers are not quoted.
QString textOf(const QByteArray &body)
{
    QByteArray start = body.left(textScanLimit);
    if (start.size() < body.size()) {
        // Cut inside a character: back to its first byte, and before it.
        qsizetype end = start.size();
        while (end > 0 && (uchar(start.at(end - 1)) & 0xc0) == 0x80) {
            --end;
        }
        if (end > 0 && uchar(start.at(end - 1)) >= 0xc0) {
            --end;
        }
        start.truncate(end);
    }
    if (start.contains('\0')) {
        return QString();
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(start);
    return decoder.hasError() ? QString() : text;
}

// Lines of text, cleaned and joined into one: " " after a sentence's end,
// " — " otherwise. A first line that is only the status is dropped.
QString joinedLines(const QString &text, int status)
{
    static const QRegularExpression lineBreak(u"[\\r\\n]+"_s);
    const QString statusText = QString::number(status);
    QString joined;
    const QStringList lines = text.split(lineBreak, Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QString clean = serverText(line);
        if (clean.isEmpty()) {
            continue;
        }
        if (joined.isEmpty() && status > 0 && clean.size() < 40
            && (clean == statusText || clean.startsWith(statusText + u' '))) {
            continue;
        }
        if (!joined.isEmpty()) {
            const QChar last = joined.back();
            joined += (last == u'.' || last == u'!' || last == u'?' || last == u':') ? u" "_s : u" — "_s;
        }
        joined += clean;
        if (joined.size() > maxServerText) {
            break;
        }
    }
    return serverText(joined);
}

// Leading white space and a byte order mark skipped.
QByteArrayView content(const QByteArray &body)
{
    QByteArrayView view(body);
    if (view.startsWith("\xef\xbb\xbf")) {
        view = view.sliced(3);
    }
    while (!view.isEmpty()
        && (view.front() == ' ' || view.front() == '\t' || view.front() == '\r' || view.front() == '\n')) {
        view = view.sliced(1);
    }
    return view;
}

bool startsWithCaseless(QByteArrayView view, QByteArrayView prefix)
{
    return view.size() >= prefix.size()
        && view.first(prefix.size()).compare(prefix, Qt::CaseInsensitive) == 0;
}

} // namespace

ServerAnswer readServerAnswer(const QByteArray &body, const QString &contentType, int status)
{
    const QByteArrayView start = content(body);
    if (start.isEmpty()) {
        return {};
    }
    const bool html = contentType.contains("html"_L1, Qt::CaseInsensitive)
        || startsWithCaseless(start, "<!doctype html") || startsWithCaseless(start, "<html");
    if (!html && (contentType.contains("xml"_L1, Qt::CaseInsensitive) || start.startsWith('<'))) {
        return readDavError(body);
    }
    const QString text = textOf(body);
    return { QString(), joinedLines(html ? pageText(text) : text, status) };
}

ServerAnswer saidIn(const OrvelIO::Job *request, int status)
{
    if (!request) {
        return {};
    }
    return readServerAnswer(request->errorBody(), request->queryMetaData(u"content-type"_s), status);
}

QString davErrorConditions(const QDomElement &error)
{
    QStringList conditions;
    for (QDomElement child = error.firstChildElement(); !child.isNull() && conditions.size() < maxConditions;
         child = child.nextSiblingElement()) {
        if (child.namespaceURI() == sabreNs
            || (child.namespaceURI() == davNs && child.localName() == "responsedescription"_L1)) {
            continue;
        }
        const QDomNodeList hrefs = child.elementsByTagNameNS(davNs, u"href"_s);
        const QString href = hrefs.isEmpty() ? QString() : serverText(hrefs.at(0).toElement().text());
        conditions.append(href.isEmpty() ? child.localName() : child.localName() + u" ("_s + href + u')');
    }
    return serverText(conditions.join(u", "_s));
}

QString serverText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const QChar::Category category = c.category();
        const bool hidden = category == QChar::Other_Control || category == QChar::Other_Format
            || category == QChar::Separator_Line || category == QChar::Separator_Paragraph;
        out += hidden ? u' ' : c;
    }
    out = out.simplified();
    if (out.size() > maxServerText) {
        qsizetype keep = maxServerText - 1;
        if (out.at(keep - 1).isHighSurrogate()) {
            --keep;
        }
        out.truncate(keep);
        out += u'…';
    }
    return out;
}

} // namespace Quenor
