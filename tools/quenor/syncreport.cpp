// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "syncreport.h"

#include "filenames.h"
#include "texts.h"

#include <QHash>
#include <QUrl>

using namespace Qt::StringLiterals;
using namespace Quenor;

namespace {

// Turns the library's result for one collection into a CollectionReport, most of it sentences for
// the user. reportOf() copies the counters and settles the folder name, then has a Reporter add
// the plan of a dry run and the lines for the item outcomes, and last derives the error line from
// the result's code. Outcomes that can come in large numbers (not written, not fetched, on another
// server) are only collected at first, so groups() has to run after the last outcome(). The
// Reporter keeps references to the result and the report, so both must outlive it, and
// report.folder must be set before shown() is first called.
class Reporter
{
public:
    Reporter(const CollectionSyncResult &result, CollectionReport &report, bool dryRun)
        : m_result(result), m_report(report), m_dryRun(dryRun)
    { }

    // folder/name of the action's local entry, for the user.
    QString shown(const SyncAction &action) const
    {
        // An action without a local file has no localId, so a name is made from the last segment
        // of its URL, with .vcf for CardDAV and .ics for the other protocols. It serves for
        // messages here; nothing is stored under it by this code.
        QString name = action.localId;
        if (name.isEmpty())
            name = FileNames::sanitise(FileNames::lastSegment(QUrl(action.href)),
                m_result.protocol == CardDav ? u".vcf"_s : u".ics"_s);
        return m_report.folder + u'/' + name;
    }

    void plan();
    void outcome(const SyncItemOutcome &outcome);
    void groups();

private:
    const CollectionSyncResult &m_result;
    CollectionReport &m_report;
    bool m_dryRun;
    QHash<QString, int> m_notWritten; // reason -> count
    QList<std::pair<QString, QString>> m_notFetched; // name, why
    int m_foreign = 0;
};

// Gives each action its "would ..." line, in the order of the library's plan.
void Reporter::plan()
{
    for (const SyncAction &action : m_result.plan.actions) {
        const QString name = shown(action);
        switch (action.kind) {
        // An empty localId tells a new item from a changed one: without a local file there is
        // nothing to replace.
        case SyncAction::Download:
            m_report.plan.append(
                (action.localId.isEmpty() ? u"would download %1 (new)"_s : u"would download %1 (changed)"_s)
                    .arg(name));
            break;
        case SyncAction::DeleteHere:
            m_report.plan.append(u"would delete %1 here"_s.arg(name));
            break;
        case SyncAction::Upload:
            m_report.plan.append(u"would upload %1 (changed)"_s.arg(name));
            break;
        case SyncAction::CreateThere:
            m_report.plan.append(u"would upload %1 (new)"_s.arg(name));
            break;
        case SyncAction::DeleteThere:
            m_report.plan.append(u"would delete %1 on the server"_s.arg(name));
            break;
        // The plan promises both versions whichever side wins; only outcome() tells which one
        // ended up in place.
        case SyncAction::Conflict:
            m_report.plan.append(action.reason == SyncAction::DeletedHereChangedThere
                    ? u"would keep both versions of %1 (deleted here, changed on the server)"_s.arg(name)
                    : u"would keep both versions of %1 (changed here and on the server)"_s.arg(name));
            break;
        case SyncAction::LeaveAlone:
            m_report.plan.append(u"would leave %1 alone (changed here)"_s.arg(name));
            break;
        // These two get no line. They are spelled out rather than caught by a default, so that a
        // compiler checking enum switches can point here when a kind is added.
        case SyncAction::Adopt:
        case SyncAction::Forget:
            break;
        }
    }
}

// Sorts one outcome into notices (worth knowing, no failure), problems (skipped or failed) or the
// collections that groups() words later. Names and reasons go into one arg() call each, which
// replaces in a single pass: a file name containing "%2" is not taken for a placeholder.
void Reporter::outcome(const SyncItemOutcome &outcome)
{
    const SyncAction &action = outcome.action;
    const QString name = shown(action);
    const QString copy = outcome.conflictCopy;
    switch (outcome.code) {
    // Success is silent; the counters copied by reportOf() cover it.
    case SyncItemOutcome::Done:
        return;
    case SyncItemOutcome::ConflictKept:
        if (!copy.isEmpty())
            m_report.conflictCopies.append(copy);
        // The reason is tested before the resolution, because the first three cases need their own
        // wording whichever policy applied. An action with reason NotKeptThere and resolution
        // ServerWins, for example, gets the "did not keep" text. Only a plain edit on both sides
        // reaches the test for the winner.
        if (action.reason == SyncAction::NotKeptThere)
            m_report.notices.append(
                u"conflict: the server did not keep %1 as it was sent; the server's version is in place, "
                "yours is in %2"_s.arg(name, copy));
        else if (action.reason == SyncAction::ChangedHereDeletedThere)
            m_report.notices.append(
                u"%1 was changed here but its collection is gone on the server; it is kept in %2"_s.arg(
                    name, copy));
        else if (action.reason == SyncAction::DeletedHereChangedThere)
            m_report.notices.append(
                u"conflict: %1 was deleted here but changed on the server; it was deleted there "
                "too, the server's version is in %2"_s.arg(name, copy));
        else if (action.resolution == ConflictPolicy::ServerWins)
            m_report.notices.append(
                u"conflict: %1 was changed here and on the server; the server's version is in place, yours is in %2"_s
                    .arg(name, copy));
        else
            m_report.notices.append(
                u"conflict: %1 was changed here and on the server; yours was sent, the server's version is in %2"_s
                    .arg(name, copy));
        return;
    case SyncItemOutcome::RestoredFromServer:
        m_report.notices.append(
            u"conflict: %1 was deleted here but changed on the server; the server's version is back in place"_s
                .arg(name));
        return;
    case SyncItemOutcome::Resent:
        m_report.notices.append(
            u"%1 was sent again: an earlier run sent it without learning whether the server took it"_s.arg(
                name));
        return;
    case SyncItemOutcome::UploadedAgain:
        m_report.notices.append(u"%1 was deleted on the server but changed here; uploaded again"_s.arg(name));
        return;
    case SyncItemOutcome::NotKept:
        m_report.notices.append(u"%1: the server did not keep it; sent again"_s.arg(name));
        return;
    case SyncItemOutcome::LocationIgnored:
        m_report.notices.append(u"%1: %2; it keeps the URL it was sent to"_s.arg(name, outcome.errorText));
        return;
    // Named by its URL instead of folder/name, as it does not belong in this folder. User
    // information is stripped so that no password reaches the output.
    case SyncItemOutcome::OutsideCollection:
        m_report.problems.append(u"%1: %2; left alone"_s.arg(
            QUrl(action.href).toDisplayString(QUrl::RemoveUserInfo), outcome.errorText));
        return;
    case SyncItemOutcome::ChangedMeanwhile:
        m_report.notices.append(u"%1 changed here while the sync ran; left for the next run"_s.arg(name));
        return;
    case SyncItemOutcome::LeftAlone:
        m_report.problems.append(u"%1: %2"_s.arg(name, outcome.errorText));
        return;
    // Can come up in a dry run too, hence the two wordings.
    case SyncItemOutcome::NotSent:
        m_report.problems.append(
            u"%1: %2 %3"_s.arg(name, m_dryRun ? u"would not be sent:"_s : u"not sent:"_s, outcome.errorText));
        return;
    // Any kind other than DeleteThere reads as a failed upload.
    case SyncItemOutcome::RequestFailed:
        m_report.problems.append(action.kind == SyncAction::DeleteThere
                ? u"%1: not deleted on the server: %2"_s.arg(name, outcome.errorText)
                : u"%1: not sent: %2"_s.arg(name, outcome.errorText));
        return;
    // Counted by reason: three items failing with the same text become one line with the count 3.
    // A reason not met before starts at 0.
    case SyncItemOutcome::NotWritten:
        ++m_notWritten[outcome.errorText];
        return;
    case SyncItemOutcome::NotFetched:
        m_notFetched.append({ name, outcome.errorText });
        return;
    case SyncItemOutcome::OnAnotherServer:
        ++m_foreign;
        return;
    // Names the folder, not the item, since the failure stops sending for the collection.
    case SyncItemOutcome::JournalFailed:
        m_report.problems.append(u"%1: %2; nothing more was sent"_s.arg(m_report.folder, outcome.errorText));
        return;
    }
}

// Writes the lines for what outcome() only collected; to be called once, after the last outcome,
// or lines would be repeated or counts fall short.
void Reporter::groups()
{
    if (m_foreign > 0)
        m_report.problems.append(u"%1 on another server were not fetched"_s.arg(Texts::items(m_foreign)));
    // A few are named one by one; many (a server gone away) in one line.
    constexpr qsizetype named = 10;
    // With 10 failures there are 10 lines, each with its own reason; with 11 there is one line
    // with the number, the first three names and the first item's reason standing for the rest. An
    // empty list takes this branch and adds nothing.
    if (m_notFetched.size() <= named) {
        for (const auto &[name, why] : std::as_const(m_notFetched))
            m_report.problems.append(u"%1: not fetched, left as it was: %2"_s.arg(name, why));
    } else {
        QStringList first;
        for (qsizetype i = 0; i < qMin(qsizetype(3), m_notFetched.size()); ++i)
            first.append(m_notFetched.at(i).first);
        m_report.problems.append(u"%1 items could not be fetched (%2, ...): %3"_s.arg(
            QString::number(m_notFetched.size()), first.join(u", "_s), m_notFetched.constFirst().second));
    }
    // The order of these lines is unspecified, as it is that of a QHash.
    for (auto it = m_notWritten.cbegin(); it != m_notWritten.cend(); ++it)
        m_report.problems.append(
            u"%1 not written: %2; the previous copies stay"_s.arg(Texts::items(it.value()), it.key()));
}

} // namespace

CollectionReport reportOf(const CollectionSyncResult &result, bool dryRun)
{
    CollectionReport report;
    report.url = result.key;
    report.folder = result.location;
    // Without a location the folder is named after the URL's last segment, or "collection" when
    // that is empty too. This has to come before the Reporter is used, which puts the folder in
    // front of item names.
    if (report.folder.isEmpty()) {
        const QString segment = FileNames::lastSegment(QUrl(result.key));
        report.folder = FileNames::sanitise(segment.isEmpty() ? u"collection"_s : segment);
    }
    report.displayName = result.displayName;
    report.added = result.added;
    report.changed = result.changed;
    report.deleted = result.deleted;
    report.skipped = result.skipped;
    report.failed = result.failed;
    report.serverNew = result.serverNew;
    report.serverChanged = result.serverChanged;
    report.serverDeleted = result.serverDeleted;
    report.conflicts = result.conflicts;
    Reporter reporter(result, report, dryRun);
    // The line for a removed collection goes first, ahead of those for its items.
    if (dryRun) {
        if (result.removed)
            report.plan.append(u"would delete %1 here (gone on the server)"_s.arg(report.folder));
        reporter.plan();
    }
    // Also done in a dry run, whose outcomes can hold items that would not be sent.
    for (const SyncItemOutcome &outcome : result.outcomes)
        reporter.outcome(outcome);
    reporter.groups();
    // The error is set only when the collection as a whole did not sync. Synced leaves it empty,
    // so complete() then depends on the skipped and failed counts alone.
    switch (result.code) {
    case CollectionSyncResult::Synced:
        break;
    case CollectionSyncResult::ListingFailed:
        report.error = u"listing failed, nothing changed: "_s + result.errorText;
        break;
    // Here and for LocalEmptied the count is of the items tracked before, and the text names the
    // option that lets the deletions through.
    case CollectionSyncResult::ServerEmptied:
        report.error
            = u"the server lists none of the %1 synced before; nothing was changed "
              "(run with --force-delete to delete them here too)"_s.arg(Texts::items(result.tracked));
        break;
    case CollectionSyncResult::LocalEmptied:
        report.error = u"every one of the %1 synced before is gone here; nothing was deleted on the server "
                       "(run with --force-delete to delete them there too, or with --read-only to fetch "
                       "them again)"_s.arg(Texts::items(result.tracked));
        break;
    default:
        report.error = result.errorText;
        break;
    }
    return report;
}
