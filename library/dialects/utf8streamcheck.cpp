// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "dialects/utf8streamcheck_p.h"

#include <cstring>
#include <utility>

namespace Quenor {

namespace {

bool isContinuation(uchar byte)
{
    return (byte & 0xC0) == 0x80;
}

// The bytes at the end of `data` that start a character without ending it.
qsizetype cutOffTail(QByteArrayView data)
{
    for (qsizetype back = 1; back <= 3 && back <= data.size(); ++back) {
        const uchar byte = uchar(data[data.size() - back]);
        if (isContinuation(byte)) {
            continue;
        }
        const qsizetype length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// The offset of the first byte that is not part of well-formed UTF-8 (RFC
// 3629: no overlong forms, surrogates or code points past U+10FFFF), or -1.
qsizetype firstInvalid(QByteArrayView data)
{
    const auto *bytes = reinterpret_cast<const uchar *>(data.data());
    const qsizetype size = data.size();
    for (qsizetype i = 0; i < size;) {
        const uchar lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        qsizetype length = 0;
        uchar low = 0x80;
        uchar high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return i;
        }
        if (size - i < length || bytes[i + 1] < low || bytes[i + 1] > high) {
            return i;
        }
        for (qsizetype k = 2; k < length; ++k) {
            if (!isContinuation(bytes[i + k])) {
                return i;
            }
        }
        i += length;
    }
    return -1;
}

// The number of line feeds in `data`, eight bytes at a time: a listing
// passes through here whole, and a byte loop would cost a tenth of reading it.
qint64 lineBreaks(QByteArrayView data)
{
    constexpr quint64 ones = 0x0101010101010101ULL;
    constexpr quint64 low7 = 0x7F7F7F7F7F7F7F7FULL;
    qint64 found = 0;
    qsizetype i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        quint64 word;
        std::memcpy(&word, data.data() + i, 8);
        const quint64 x = word ^ (ones * '\n'); // line feeds become zero bytes
        // The high bit of each byte that is not zero, exactly.
        const quint64 nonZero = (((x & low7) + low7) | x) & ~low7;
        // Their count, summed by a multiplication into the top byte
        // (std::popcount is a library call without a POPCNT target).
        found += 8 - qint64(((nonZero >> 7) * ones) >> 56);
    }
    for (; i < data.size(); ++i) {
        found += data[i] == '\n' ? 1 : 0;
    }
    return found;
}

} // namespace

void Utf8StreamCheck::decide(bool atEnd)
{
    // Enough for a byte order mark and "<?xml".
    if (held.size() < 8 && !atEnd) {
        return;
    }
    QByteArrayView start = held;
    if (start.startsWith("\xFE\xFF") || start.startsWith("\xFF\xFE")
        || start.startsWith(QByteArrayView("\0<", 2)) || start.startsWith(QByteArrayView("<\0", 2))) {
        mode = Mode::Utf16;
        return;
    }
    if (start.startsWith("\xEF\xBB\xBF")) {
        start = start.sliced(3);
    }
    // Without a declaration an XML document is UTF-8 (XML 1.0, 4.3.3).
    if (!start.startsWith("<?xml")) {
        mode = Mode::Check;
        return;
    }
    const qsizetype end = start.indexOf("?>");
    // A declaration is short; one that does not end is the XML reader's to refuse.
    if (end < 0 && start.size() < 512 && !atEnd) {
        return;
    }
    const QByteArray declaration = start.first(end < 0 ? start.size() : end).toByteArray().toLower();
    const qsizetype at = declaration.indexOf("encoding");
    if (at < 0) {
        mode = Mode::Check;
        return;
    }
    QByteArray name = declaration.mid(at + 8).trimmed();
    if (name.startsWith('=')) {
        name = name.mid(1).trimmed();
    }
    if (!name.isEmpty() && (name.front() == '"' || name.front() == '\'')) {
        const qsizetype close = name.indexOf(name.front(), 1);
        name = name.mid(1, close < 0 ? -1 : close - 1);
    }
    mode = name == "utf-8" || name == "utf8" ? Mode::Check : Mode::Pass;
}

QByteArray Utf8StreamCheck::take(const QByteArray &chunk)
{
    if (bad) {
        return QByteArray();
    }
    if (mode == Mode::Undecided) {
        held += chunk;
        decide(false);
        if (mode == Mode::Undecided) {
            return QByteArray();
        }
        return checked(std::exchange(held, QByteArray()), false);
    }
    if (held.isEmpty()) {
        return checked(chunk, false);
    }
    QByteArray bytes = std::exchange(held, QByteArray());
    bytes += chunk;
    return checked(bytes, false);
}

QByteArray Utf8StreamCheck::rest()
{
    if (bad) {
        return QByteArray();
    }
    if (mode == Mode::Undecided) {
        decide(true);
    }
    return checked(std::exchange(held, QByteArray()), true);
}

QByteArray Utf8StreamCheck::checked(const QByteArray &bytes, bool atEnd)
{
    if (mode == Mode::Pass || (mode == Mode::Utf16 && (atEnd || bytes.size() % 2 == 0))) {
        return bytes;
    }
    if (mode == Mode::Utf16) {
        held = bytes.right(1);
        return bytes.left(bytes.size() - 1);
    }
    const qsizetype tail = atEnd ? 0 : cutOffTail(bytes);
    const QByteArrayView whole(bytes.constData(), bytes.size() - tail);
    if (whole.isValidUtf8()) {
        count(whole);
        if (tail == 0) {
            return bytes;
        }
        held = bytes.right(tail);
        return bytes.left(bytes.size() - tail);
    }
    qsizetype at = firstInvalid(whole);
    if (at < 0) {
        at = whole.size(); // not expected: both judge by RFC 3629
    }
    count(whole.first(at));
    bad = true;
    return bytes.left(at);
}

void Utf8StreamCheck::count(QByteArrayView passed)
{
    const qsizetype lastBreak = passed.lastIndexOf('\n');
    if (lastBreak >= 0) {
        lines += lineBreaks(passed);
        columns = 1;
        passed = passed.sliced(lastBreak + 1);
    }
    for (const char byte : passed) {
        columns += isContinuation(uchar(byte)) ? 0 : 1;
    }
}

} // namespace Quenor
