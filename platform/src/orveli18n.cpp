// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include <Orvel/orveli18n.h>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QMutex>
#include <QSet>

#include <clocale>
#include <cstring>
#include <libintl.h>

// glibc's catalog generation counter; bumping it drops cached lookups.
extern "C" int _nl_msg_cat_cntr;

class OrvelLocalizedStringPrivate : public QSharedData
{
public:
    QByteArray domain;
    QByteArray text;
    QByteArray plural; // empty: no plural forms
    qint64 number = 0;
    QList<QString> arguments; // already formatted, for %1, %2, ...
};

namespace {

QMutex &gettextMutex()
{
    static QMutex mutex;
    return mutex;
}

// Binds a domain to the catalog folder the first time it is used.
void bindDomain(const QByteArray &domain)
{
    static QSet<QByteArray> bound;
    if (bound.contains(domain)) {
        return;
    }
    bound.insert(domain);
    const QByteArray dir = QFile::encodeName(OrvelI18n::localeDir());
    bindtextdomain(domain.constData(), dir.constData());
    bind_textdomain_codeset(domain.constData(), "UTF-8");
}

// glibc ignores LANGUAGE while LC_MESSAGES is "C" or "POSIX". The C.UTF-8
// locale (built into glibc) behaves the same otherwise but honours it, so
// LANGUAGE alone chooses the language, as users expect. glibc also keeps
// looked-up messages per locale, not per LANGUAGE; a changed LANGUAGE
// invalidates them through its catalog counter.
void honourLanguageVariable()
{
    static QByteArray lastLanguage;
    const QByteArray language = qgetenv("LANGUAGE");
    if (language != lastLanguage) {
        lastLanguage = language;
        ++_nl_msg_cat_cntr;
    }
    if (language.isEmpty()) {
        return;
    }
    const char *current = std::setlocale(LC_MESSAGES, nullptr);
    if (current && (std::strcmp(current, "C") == 0 || std::strcmp(current, "POSIX") == 0)) {
        std::setlocale(LC_MESSAGES, "C.UTF-8");
        ++_nl_msg_cat_cntr;
    }
}

// Replaces %1 ... %99 in one pass, so that an argument that itself contains
// "%2" (a percent-encoded URL, say) is never substituted again.
QString substitute(const QString &message, const QList<QString> &arguments)
{
    if (arguments.isEmpty()) {
        return message;
    }
    QString result;
    result.reserve(message.size());
    for (qsizetype i = 0; i < message.size(); ++i) {
        const QChar c = message.at(i);
        if (c == u'%' && i + 1 < message.size() && message.at(i + 1).isDigit() && message.at(i + 1) != u'0') {
            qsizetype end = i + 1;
            int number = 0;
            while (end < message.size() && message.at(end).isDigit() && end - i <= 2) {
                number = number * 10 + message.at(end).digitValue();
                ++end;
            }
            if (number >= 1 && number <= arguments.size()) {
                result += arguments.at(number - 1);
                i = end - 1;
                continue;
            }
        }
        result += c;
    }
    return result;
}

} // namespace

OrvelLocalizedString::OrvelLocalizedString() : d(new OrvelLocalizedStringPrivate) { }

OrvelLocalizedString::OrvelLocalizedString(const OrvelLocalizedString &other) = default;
OrvelLocalizedString::OrvelLocalizedString(OrvelLocalizedString &&other) noexcept = default;
OrvelLocalizedString &OrvelLocalizedString::operator=(const OrvelLocalizedString &other) = default;
OrvelLocalizedString &OrvelLocalizedString::operator=(OrvelLocalizedString &&other) noexcept = default;
OrvelLocalizedString::~OrvelLocalizedString() = default;

OrvelLocalizedString OrvelLocalizedString::subs(const QString &argument, int fieldWidth, QChar fillChar) const
{
    OrvelLocalizedString copy(*this);
    copy.d->arguments.append(QStringLiteral("%1").arg(argument, fieldWidth, fillChar));
    return copy;
}

OrvelLocalizedString OrvelLocalizedString::subs(int argument, int fieldWidth, int base, QChar fillChar) const
{
    OrvelLocalizedString copy(*this);
    copy.d->arguments.append(QStringLiteral("%1").arg(argument, fieldWidth, base, fillChar));
    return copy;
}

QString OrvelLocalizedString::toString() const
{
    if (d->text.isEmpty()) {
        return QString();
    }
    QString translated;
    if (d->domain.isEmpty()) {
        translated = QString::fromUtf8(!d->plural.isEmpty() && d->number != 1 ? d->plural : d->text);
    } else {
        QMutexLocker locker(&gettextMutex());
        bindDomain(d->domain);
        honourLanguageVariable();
        translated = d->plural.isEmpty()
            ? QString::fromUtf8(dgettext(d->domain.constData(), d->text.constData()))
            : QString::fromUtf8(dngettext(d->domain.constData(), d->text.constData(), d->plural.constData(),
                static_cast<unsigned long>(d->number < 0 ? -d->number : d->number)));
    }
    return substitute(translated, d->arguments);
}

bool OrvelLocalizedString::isEmpty() const
{
    return d->text.isEmpty();
}

OrvelLocalizedString orvelI18nd(const char *domain, const char *text)
{
    OrvelLocalizedString message;
    message.d->domain = domain ? QByteArray(domain) : QByteArray();
    message.d->text = text ? QByteArray(text) : QByteArray();
    return message;
}

OrvelLocalizedString orvelI18ndp(const char *domain, const char *singular, const char *plural, qint64 number)
{
    OrvelLocalizedString message = orvelI18nd(domain, singular);
    message.d->plural = plural ? QByteArray(plural) : QByteArray();
    message.d->number = number;
    message.d->arguments.append(QString::number(number));
    return message;
}

namespace OrvelI18n {

QString localeDir()
{
    const QString fromEnvironment = qEnvironmentVariable("ORVEL_LOCALEDIR");
    if (!fromEnvironment.isEmpty()) {
        return fromEnvironment;
    }
    return QStringLiteral(ORVEL_INSTALL_LOCALEDIR);
}

} // namespace OrvelI18n
