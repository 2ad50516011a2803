// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

class QUrl;

/*
 * Local file names made from server hrefs. A server chooses its hrefs, so
 * nothing in one may reach outside the sync folder: the result is always a
 * single path component, never "." or "..", never hidden, free of
 * separators and control characters and at most maxNameBytes long.
 */
namespace FileNames {

constexpr int maxNameBytes = 200;

// The last non-empty segment of the URL's path, percent-decoded (so an
// encoded slash comes back as a slash, for sanitise() to deal with).
QString lastSegment(const QUrl &url);

// One safe path component for `segment`, ending in `extension` (".ics",
// ".vcf", or empty for none). Long names are cut and get a short hash of
// the whole segment, so two long names stay apart.
QString sanitise(const QString &segment, const QString &extension = QString());

// `name` with a short hash of `key` before its extension: for telling apart
// two hrefs that sanitise to the same name.
QString disambiguate(const QString &name, const QString &key);

// A short stable hash of a text (8 hex digits).
QString shortHash(const QString &text);

} // namespace FileNames
