// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include <Quenor/displaytext.h>

#include <utility>

using namespace Qt::StringLiterals;

namespace Quenor::DisplayText {

namespace {

// The code point at `at` and its length in UTF-16 units; a lone surrogate
// is its own code point, which isUnsafe() catches.
std::pair<char32_t, qsizetype> codePointAt(const QString &text, qsizetype at)
{
    const QChar c = text.at(at);
    if (c.isHighSurrogate() && at + 1 < text.size() && text.at(at + 1).isLowSurrogate()) {
        return { QChar::surrogateToUcs4(c, text.at(at + 1)), 2 };
    }
    return { c.unicode(), 1 };
}

void appendEscape(QString &out, char32_t codePoint)
{
    const bool small = codePoint < 0x100;
    out += small ? u"\\x"_s : u"\\u"_s;
    out += QString::number(uint(codePoint), 16).rightJustified(small ? 2 : 4, u'0');
}

QString escaped(const QString &text, bool keepLines)
{
    // Most texts are clean: no copy then.
    bool clean = true;
    for (const QChar c : text) {
        if (c.isSurrogate() || isUnsafe(c.unicode())) {
            clean = false;
            break;
        }
    }
    if (clean) {
        return text;
    }
    QString out;
    out.reserve(text.size() + 16);
    for (qsizetype at = 0; at < text.size();) {
        const auto [c, length] = codePointAt(text, at);
        if (!isUnsafe(c)) {
            out += QStringView(text).mid(at, length);
            at += length;
            continue;
        }
        at += length;
        if (c == u'\t') {
            out += keepLines ? u'\t' : u' ';
        } else if (c == u'\n' && keepLines) {
            out += u'\n';
        } else {
            appendEscape(out, c);
        }
    }
    return out;
}

} // namespace

bool isUnsafe(char32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        return true;
    }
    if (c < 0x61C) {
        return false;
    }
    return c == 0x61C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E)
        || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 || (c >= 0xD800 && c <= 0xDFFF);
}

QString singleLine(const QString &text)
{
    return escaped(text, false);
}

QString multiLine(const QString &text)
{
    return escaped(text, true);
}

QByteArray escapedJson(const QByteArray &json)
{
    // Outside its strings, JSON text is plain ASCII (and the line breaks of
    // an indented document, which must stay); every unsafe character at or
    // above DEL is therefore inside a string. QJsonDocument already escapes
    // the C0 controls there.
    const QString text = QString::fromUtf8(json);
    QString out;
    out.reserve(text.size());
    bool changed = false;
    for (qsizetype at = 0; at < text.size();) {
        const auto [c, length] = codePointAt(text, at);
        const QStringView original = QStringView(text).mid(at, length);
        at += length;
        if (c < 0x7F || !isUnsafe(c)) {
            out += original;
            continue;
        }
        changed = true;
        out += u"\\u"_s + QString::number(uint(c), 16).rightJustified(4, u'0');
    }
    return changed ? out.toUtf8() : json;
}

bool isHexColor(const QString &text)
{
    if ((text.size() != 7 && text.size() != 9) || !text.startsWith(u'#')) {
        return false;
    }
    for (qsizetype i = 1; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

} // namespace Quenor::DisplayText
