// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "lowerbound.h"

#include <QDomDocument>
#include <QXmlStreamReader>

using namespace Qt::StringLiterals;

namespace QuenorBench {

QList<ParsedItem> streamParse(const QByteArray &body)
{
    QList<ParsedItem> items;
    QXmlStreamReader reader(body);
    ParsedItem current;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const auto ns = reader.namespaceUri();
            const auto name = reader.name();
            if (ns == "DAV:"_L1 && name == "href"_L1) {
                current.href = reader.readElementText();
            } else if (ns == "DAV:"_L1 && name == "getetag"_L1) {
                current.etag = reader.readElementText();
            } else if (ns == "urn:ietf:params:xml:ns:caldav"_L1 && name == "calendar-data"_L1) {
                current.data = reader.readElementText().toUtf8();
            }
        } else if (token == QXmlStreamReader::EndElement && reader.name() == "response"_L1) {
            items.append(std::move(current));
            current = ParsedItem();
        }
    }
    return items;
}

int domParse(const QByteArray &body)
{
    QDomDocument document;
    if (!document.setContent(body, true)) {
        return 0;
    }
    // Responses only: a sync-collection answer ends with its sync token.
    int responses = 0;
    for (QDomElement child = document.documentElement().firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        if (child.namespaceURI() == "DAV:"_L1 && child.localName() == "response"_L1) {
            ++responses;
        }
    }
    return responses;
}

} // namespace QuenorBench
