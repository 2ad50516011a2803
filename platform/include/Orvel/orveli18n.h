// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Orvel/orvel_export.h>

#include <QSharedDataPointer>
#include <QString>

class OrvelLocalizedStringPrivate;

/*
 * A message looked up in a gettext domain, with numbered placeholders %1,
 * %2, ... that subs() fills in order. toString() renders the translation for
 * the user's language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), or the original
 * text when the catalog has none.
 */
class ORVEL_EXPORT OrvelLocalizedString
{
public:
    OrvelLocalizedString();
    OrvelLocalizedString(const OrvelLocalizedString &other);
    OrvelLocalizedString(OrvelLocalizedString &&other) noexcept;
    OrvelLocalizedString &operator=(const OrvelLocalizedString &other);
    OrvelLocalizedString &operator=(OrvelLocalizedString &&other) noexcept;
    ~OrvelLocalizedString();

    OrvelLocalizedString subs(const QString &argument, int fieldWidth = 0, QChar fillChar = u' ') const;
    OrvelLocalizedString subs(int argument, int fieldWidth = 0, int base = 10, QChar fillChar = u' ') const;

    QString toString() const;

    bool isEmpty() const;

private:
    friend ORVEL_EXPORT OrvelLocalizedString orvelI18nd(const char *domain, const char *text);

    // A message with a count: the catalog's plural form for `number` (English:
    // `singular` for 1, `plural` otherwise). The number fills %1; further
    // subs() fill %2, %3, ... Extracted with --keyword=orvelI18ndp:2,3.
    ORVEL_EXPORT OrvelLocalizedString orvelI18ndp(
        const char *domain, const char *singular, const char *plural, qint64 number);
    friend ORVEL_EXPORT OrvelLocalizedString orvelI18ndp(
        const char *domain, const char *singular, const char *plural, qint64 number);
    QSharedDataPointer<OrvelLocalizedStringPrivate> d;
};

// Looks `text` up in the gettext `domain`. The name is the keyword that
// xgettext extracts (--keyword=orvelI18nd:2).
ORVEL_EXPORT OrvelLocalizedString orvelI18nd(const char *domain, const char *text);

// A message with a count: the catalog's plural form for `number` (English:
// `singular` for 1, `plural` otherwise). The number fills %1; further
// subs() fill %2, %3, ... Extracted with --keyword=orvelI18ndp:2,3.
ORVEL_EXPORT OrvelLocalizedString orvelI18ndp(
    const char *domain, const char *singular, const char *plural, qint64 number);

namespace OrvelI18n {
// Where catalogs are looked for: $ORVEL_LOCALEDIR if set, else the install
// prefix's locale folder.
ORVEL_EXPORT QString localeDir();
} // namespace OrvelI18n
