// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <Quenor/quenor_export.h>

#include <QByteArray>
#include <QString>

namespace Quenor {

/*
 * Text a server sent (display names, etags, hrefs, header values, error
 * bodies), made safe to show on a terminal or to write into a file that
 * other programs print. A server must not be able to move the cursor, clear
 * the screen, set a window title, reorder a line or forge one.
 *
 * Unsafe characters: the C0 controls (U+0000 to U+001F), DEL (U+007F), the
 * C1 controls (U+0080 to U+009F), the bidirectional controls (U+061C,
 * U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), the line and
 * paragraph separators (U+2028, U+2029) and lone surrogates. Each is shown
 * as a visible escape: "\xNN" below U+0100 (ESC is "\x1b", CSI "\x9b"),
 * "\uXXXX" above (a right-to-left override is "\u202e"), lower-case hex.
 * With ESC gone, the rest of an escape sequence is plain text. A backslash
 * of the text itself stays as it is: the result is for people to read, not
 * for parsing back.
 */
namespace DisplayText {

// Whether `codePoint` is one of the unsafe characters above.
QUENOR_EXPORT bool isUnsafe(char32_t codePoint);

// `text` as one line: every unsafe character escaped, line breaks and
// carriage returns included; a tab becomes a space.
QUENOR_EXPORT QString singleLine(const QString &text);

// `text` with its line breaks and tabs kept, every other unsafe character
// escaped (a carriage return too: it would let a line overwrite the one
// shown before it).
QUENOR_EXPORT QString multiLine(const QString &text);

// JSON text as QJsonDocument::toJson() writes it, with the unsafe
// characters it leaves raw (DEL, C1, bidirectional controls, separators)
// inside strings written as "\u00XX" or "\uXXXX" escapes. The document
// means exactly what it meant: a JSON reader gives back the same strings.
QUENOR_EXPORT QByteArray escapedJson(const QByteArray &json);

// Whether `text` is a colour as "#RRGGBB" or "#RRGGBBAA" (hex digits of
// either case, nothing around it).
QUENOR_EXPORT bool isHexColor(const QString &text);

} // namespace DisplayText
} // namespace Quenor
