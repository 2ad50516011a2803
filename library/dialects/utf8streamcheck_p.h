// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <Quenor/quenor_export.h>

#include <QByteArray>
#include <QByteArrayView>

namespace Quenor {

/*
 * Follows an XML answer, chunk by chunk, and finds the first byte that is not
 * UTF-8, with its line and column. QXmlStreamReader notices such a byte only
 * when it decodes the chunk that holds it, and then names the place it had
 * read up to; passed only the bytes before it, the reader reads everything up
 * to the fault and the place is exact. A server stores an item in Latin-1
 * and sends it inside its UTF-8 listing, so this is where a listing breaks.
 *
 * Only answers that are UTF-8 are checked: those in UTF-16 or with an XML
 * declaration naming another encoding pass as they are.
 */
class QUENOR_TESTS_EXPORT Utf8StreamCheck
{
public:
    // The bytes that may go on to the XML reader: the bytes held back from
    // the last call and `chunk`, up to the first bad byte, less a character
    // cut off at the end (it comes with the next chunk).
    QByteArray take(const QByteArray &chunk);
    // At the end of the answer: the bytes still held back that may go on.
    QByteArray rest();

    bool failed() const { return bad; }
    // Where the first bad byte is, both from 1; the column counts
    // characters, as the XML reader does.
    qint64 line() const { return lines; }
    qint64 column() const { return columns; }

private:
    // Pass: another 8-bit encoding. Utf16: passed in whole code units, since
    // the XML reader misreads a declaration whose units are split.
    enum class Mode : quint8 { Undecided, Check, Pass, Utf16 };

    void decide(bool atEnd);
    QByteArray checked(const QByteArray &bytes, bool atEnd);
    void count(QByteArrayView passed);

    Mode mode = Mode::Undecided;
    bool bad = false;
    QByteArray held;
    qint64 lines = 1;
    qint64 columns = 1;
};

} // namespace Quenor
