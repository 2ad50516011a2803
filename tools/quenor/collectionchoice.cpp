// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "collectionchoice.h"

#include "filenames.h"

#include <Quenor/davcollection.h>

using namespace Qt::StringLiterals;

namespace {

// Decides which collections a sync takes. The constructor sorts the user's entries into URLs,
// brought into one comparable form, and plain names; accepts() tests a collection against them and
// notes which entries matched. unmatched() reads those notes, so it only makes sense after all
// collections found have gone through accepts().
constexpr auto plain = QUrl::RemoveUserInfo | QUrl::StripTrailingSlash | QUrl::NormalizePathSegments;

QString compared(const QUrl &url)
{
    return url.adjusted(plain).toDisplayString();
}

} // namespace

CollectionChoice::CollectionChoice(const QStringList &wanted, const QUrl &base) : m_wanted(wanted)
{
    for (const QString &text : wanted) {
        const bool isUrl = text.startsWith(u'/') || text.startsWith(u"http://"_s, Qt::CaseInsensitive)
            || text.startsWith(u"https://"_s, Qt::CaseInsensitive);
        // Keeps m_urls in step with m_wanted, index by index; an empty string marks an entry as a
        // name.
        m_urls.append(isUrl ? compared(base.resolved(QUrl(text))) : QString());
    }
}

bool CollectionChoice::accepts(const Quenor::DavCollection &collection)
{
    if (m_wanted.isEmpty())
        return true;
    const QUrl url = collection.url().url();
    const QString key = compared(url);
    const QString segment = FileNames::lastSegment(url);
    const QString folder = m_folders.value(collection.url().toDisplayString());
    bool chosen = false;
    // No early exit: two entries that name the same collection both have to be noted, or
    // unmatched() would list the second.
    for (qsizetype i = 0; i < m_wanted.size(); ++i) {
        const QString &wanted = m_wanted.at(i);
        const bool match = m_urls.at(i).isEmpty() ? wanted == segment || wanted == collection.displayName()
                || (!folder.isEmpty() && wanted == folder)
                                                  : m_urls.at(i) == key;
        if (match) {
            m_matched.insert(wanted);
            chosen = true;
        }
    }
    return chosen;
}

QStringList CollectionChoice::unmatched() const
{
    QStringList missing;
    for (const QString &wanted : m_wanted) {
        if (!m_matched.contains(wanted) && !missing.contains(wanted))
            missing.append(wanted);
    }
    return missing;
}

QStringList collectionList(const QString &value)
{
    QStringList list;
    // Empty parts are dropped: "work, ,home," gives work and home.
    for (const QString &part : value.split(u',')) {
        if (!part.trimmed().isEmpty())
            list.append(part.trimmed());
    }
    return list;
}
