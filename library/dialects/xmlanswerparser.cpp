// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "dialects/xmlanswerparser_p.h"

#include <QXmlStreamReader>

namespace Quenor {

namespace {

// One cheap pass of the stream reader before the DOM is built.
bool isAcceptable(const QByteArray &data)
{
    QXmlStreamReader reader(data);
    reader.setNamespaceProcessing(true);
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            return false;
        case QXmlStreamReader::StartElement:
            if (++depth > maxXmlAnswerDepth) {
                return false;
            }
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    // Other errors are the DOM parser's to find.
    return true;
}

} // namespace

bool parseXmlAnswer(const QByteArray &data, QDomDocument &document)
{
    if (!isAcceptable(data)) {
        document.clear();
        return false;
    }
    if (!document.setContent(data, true)) {
        // QDom keeps what it built before the error (the start of a cut-off
        // answer): nothing of it may be read.
        document.clear();
        return false;
    }
    return true;
}

} // namespace Quenor
