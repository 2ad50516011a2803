// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The sync planner on its own, without a server: what it decides for one
// item in every state it can be in on each side, both ways and one way,
// with either side winning conflicts, from a full listing and from a list
// of changes; the intents a cut-short run leaves; and the questions a side
// that suddenly holds nothing raises.

#include <Quenor/syncplan.h>

#include <QTest>

using namespace Qt::StringLiterals;
using Quenor::ConflictPolicy;
using Quenor::LocalEntry;
using Quenor::SyncAction;
using Quenor::SyncDirection;
using Quenor::SyncItemState;
using Quenor::SyncPlan;
using Quenor::SyncPlanInput;
using Quenor::SyncRemoteEntry;

namespace {

const QString base = u"https://dav.example/cal/"_s;

// The item's state on one side, against what the last sync recorded (the
// item "x.ics", etag e1, local revision r1, UID x). New means the state
// knows nothing of the item: the other side then holds, at most, an item
// the state does not know either, so there Unchanged and Changed mean the
// same as New.
enum Here { HereUnchanged, HereChanged, HereNew, HereDeleted, HereRenamed, HereRenamedChanged };
enum There { ThereUnchanged, ThereChanged, ThereNew, ThereDeleted };

const char *const hereNames[] = { "unchanged here", "changed here", "new here", "deleted here",
    "renamed here", "renamed and changed here" };
const char *const thereNames[] = { "unchanged there", "changed there", "new there", "deleted there" };

SyncItemState tracked(const QString &name, const QByteArray &etag, const QByteArray &revision)
{
    SyncItemState item;
    item.href = base + name;
    item.localId = name;
    item.etag = etag;
    item.revision = revision;
    item.uid = name.section(u'.', 0, 0);
    return item;
}

LocalEntry entry(const QString &id, const QByteArray &revision, const QString &uid)
{
    return { id, revision, uid };
}

SyncRemoteEntry listed(const QString &name, const QByteArray &etag)
{
    return { base + name, etag };
}

// Keeps only what a server's list of changes since the last token holds.
void asDelta(SyncPlanInput *input)
{
    QList<SyncRemoteEntry> changed;
    for (const SyncRemoteEntry &remote : std::as_const(input->remote)) {
        bool same = false;
        for (const SyncItemState &item : std::as_const(input->last))
            same = same || (item.href == remote.href && item.etag == remote.etag && !remote.etag.isEmpty());
        if (!same)
            changed.append(remote);
    }
    for (const SyncItemState &item : std::as_const(input->last)) {
        bool present = false;
        for (const SyncRemoteEntry &remote : std::as_const(input->remote))
            present = present || remote.href == item.href;
        if (!present)
            input->remoteRemoved.append(item.href);
    }
    input->remote = changed;
    input->remoteIsDelta = true;
}

// The inputs for one item in state `here` x `there`, beside a second item
// "o.ics" that nobody touched (so that no side holds none of the items).
SyncPlanInput inputFor(Here here, There there)
{
    SyncPlanInput input;
    input.last.append(tracked(u"o.ics"_s, "o1", "q1"));
    input.local.append(entry(u"o.ics"_s, "q1", u"o"_s));
    input.remote.append(listed(u"o.ics"_s, "o1"));

    const bool known = here != HereNew && there != ThereNew;
    if (known)
        input.last.append(tracked(u"x.ics"_s, "e1", "r1"));
    switch (here) {
    case HereUnchanged:
        input.local.append(entry(u"x.ics"_s, "r1", u"x"_s));
        break;
    case HereChanged:
    case HereNew:
        input.local.append(entry(u"x.ics"_s, "r2", u"x"_s));
        break;
    case HereDeleted:
        break;
    case HereRenamed:
        input.local.append(entry(u"moved.ics"_s, "r1", u"x"_s));
        break;
    case HereRenamedChanged:
        input.local.append(entry(u"moved.ics"_s, "r2", u"x"_s));
        break;
    }
    switch (there) {
    case ThereUnchanged:
        input.remote.append(listed(u"x.ics"_s, "e1"));
        break;
    case ThereChanged:
    case ThereNew:
        input.remote.append(listed(u"x.ics"_s, "e2"));
        break;
    case ThereDeleted:
        break;
    }
    return input;
}

QString last(const QString &href)
{
    return href.section(u'/', -1);
}

// One action as a line, with the fields its kind uses:
//   Kind[:Reason] here=ID from=OLD-ID there=NAME etag=E rev=R keep=W resend
QString describe(const SyncAction &a)
{
    static const char *const kinds[] = { "Download", "Upload", "CreateThere", "DeleteHere", "DeleteThere",
        "Conflict", "Adopt", "LeaveAlone", "Forget" };
    static const char *const reasons[]
        = { "", "ChangedBoth", "DeletedHereChangedThere", "ChangedHereDeletedThere", "NotKeptThere" };
    QString line = QString::fromLatin1(kinds[a.kind]);
    if (a.reason != SyncAction::NoReason)
        line += u':' + QString::fromLatin1(reasons[a.reason]);
    const auto field = [&line](const char *name, const QString &value) {
        if (!value.isEmpty())
            line += u' ' + QString::fromLatin1(name) + u'=' + value;
    };
    const bool etag = a.kind == SyncAction::Upload || a.kind == SyncAction::DeleteThere
        || a.kind == SyncAction::Conflict || a.kind == SyncAction::Adopt;
    const bool revision = a.kind != SyncAction::DeleteThere && a.kind != SyncAction::Forget
        && a.kind != SyncAction::LeaveAlone;
    field("here", a.localId);
    field("from", a.previousLocalId);
    field("there", last(a.href));
    if (etag)
        field("etag", QString::fromLatin1(a.etag));
    if (revision)
        field("rev", QString::fromLatin1(a.revision));
    if (a.kind == SyncAction::Conflict)
        field("keep", a.resolution == ConflictPolicy::ServerWins ? u"server"_s : u"local"_s);
    if (a.resend)
        line += u" resend"_s;
    return line;
}

QStringList described(const SyncPlan &plan)
{
    QStringList lines;
    for (const SyncAction &action : plan.actions)
        lines << describe(action);
    lines.sort();
    return lines;
}

struct Expected
{
    Here here;
    There there;
    QStringList twoWay; // "%keep" stands for the policy's side
    QStringList readOnly; // the same with either policy
};

// What each combination plans. Listed new on both sides (the same name,
// unknown to the state) is two items to the planner: it cannot see the
// server's UID, the run settles that when the create meets the item.
const QList<Expected> &matrix()
{
    static const QList<Expected> rows = {
        { HereUnchanged, ThereUnchanged, {}, {} },
        { HereUnchanged, ThereChanged, { u"Download here=x.ics there=x.ics rev=r1"_s },
            { u"Download here=x.ics there=x.ics rev=r1"_s } },
        { HereUnchanged, ThereNew, { u"CreateThere here=x.ics rev=r1"_s, u"Download there=x.ics"_s },
            { u"Download there=x.ics"_s } },
        { HereUnchanged, ThereDeleted, { u"DeleteHere here=x.ics there=x.ics rev=r1"_s },
            { u"DeleteHere here=x.ics there=x.ics rev=r1"_s } },

        { HereChanged, ThereUnchanged, { u"Upload here=x.ics there=x.ics etag=e1 rev=r2"_s }, {} },
        { HereChanged, ThereChanged,
            { u"Conflict:ChangedBoth here=x.ics there=x.ics etag=e2 rev=r2 keep=%keep"_s },
            { u"LeaveAlone:ChangedBoth here=x.ics there=x.ics"_s } },
        { HereChanged, ThereNew, { u"CreateThere here=x.ics rev=r2"_s, u"Download there=x.ics"_s },
            { u"Download there=x.ics"_s } },
        { HereChanged, ThereDeleted,
            { u"CreateThere:ChangedHereDeletedThere here=x.ics there=x.ics rev=r2"_s },
            { u"LeaveAlone:ChangedHereDeletedThere here=x.ics there=x.ics"_s } },

        { HereNew, ThereUnchanged, { u"CreateThere here=x.ics rev=r2"_s, u"Download there=x.ics"_s },
            { u"Download there=x.ics"_s } },
        { HereNew, ThereChanged, { u"CreateThere here=x.ics rev=r2"_s, u"Download there=x.ics"_s },
            { u"Download there=x.ics"_s } },
        { HereNew, ThereNew, { u"CreateThere here=x.ics rev=r2"_s, u"Download there=x.ics"_s },
            { u"Download there=x.ics"_s } },
        { HereNew, ThereDeleted, { u"CreateThere here=x.ics rev=r2"_s }, {} },

        // A read-only copy gets back what was deleted in it.
        { HereDeleted, ThereUnchanged, { u"DeleteThere here=x.ics there=x.ics etag=e1"_s },
            { u"Download here=x.ics there=x.ics"_s } },
        { HereDeleted, ThereChanged,
            { u"Conflict:DeletedHereChangedThere here=x.ics there=x.ics etag=e2 keep=%keep"_s },
            { u"Download here=x.ics there=x.ics"_s } },
        { HereDeleted, ThereNew, { u"Download there=x.ics"_s }, { u"Download there=x.ics"_s } },
        { HereDeleted, ThereDeleted, { u"Forget here=x.ics there=x.ics"_s },
            { u"Forget here=x.ics there=x.ics"_s } },

        // Renamed: the same item under another id, found by its content or
        // (changed too) by its UID; one way, the old name is fetched again
        // and the new file is the user's.
        { HereRenamed, ThereUnchanged, { u"Adopt here=moved.ics from=x.ics there=x.ics etag=e1 rev=r1"_s },
            { u"Download here=x.ics there=x.ics"_s } },
        { HereRenamed, ThereChanged, { u"Download here=moved.ics from=x.ics there=x.ics rev=r1"_s },
            { u"Download here=x.ics there=x.ics"_s } },
        { HereRenamed, ThereNew, { u"CreateThere here=moved.ics rev=r1"_s, u"Download there=x.ics"_s },
            { u"Download there=x.ics"_s } },
        { HereRenamed, ThereDeleted, { u"DeleteHere here=moved.ics from=x.ics there=x.ics rev=r1"_s },
            { u"Forget here=x.ics there=x.ics"_s } },

        { HereRenamedChanged, ThereUnchanged,
            { u"Upload here=moved.ics from=x.ics there=x.ics etag=e1 rev=r2"_s },
            { u"Download here=x.ics there=x.ics"_s } },
        { HereRenamedChanged, ThereChanged,
            { u"Conflict:ChangedBoth here=moved.ics from=x.ics there=x.ics etag=e2 rev=r2 keep=%keep"_s },
            { u"Download here=x.ics there=x.ics"_s } },
        { HereRenamedChanged, ThereNew, { u"CreateThere here=moved.ics rev=r2"_s, u"Download there=x.ics"_s },
            { u"Download there=x.ics"_s } },
        { HereRenamedChanged, ThereDeleted,
            { u"CreateThere:ChangedHereDeletedThere here=moved.ics from=x.ics there=x.ics rev=r2"_s },
            { u"Forget here=x.ics there=x.ics"_s } },
    };
    return rows;
}

} // namespace

class TestSyncPlan : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void matrix_data()
    {
        QTest::addColumn<int>("here");
        QTest::addColumn<int>("there");
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("policy");
        QTest::addColumn<bool>("delta");
        QTest::addColumn<QStringList>("expected");
        for (const Expected &row : ::matrix()) {
            for (const SyncDirection direction : { SyncDirection::TwoWay, SyncDirection::ReadOnly }) {
                for (const ConflictPolicy policy :
                    { ConflictPolicy::ServerWins, ConflictPolicy::LocalWins }) {
                    for (const bool delta : { false, true }) {
                        const bool twoWay = direction == SyncDirection::TwoWay;
                        const QString keep = policy == ConflictPolicy::ServerWins ? u"server"_s : u"local"_s;
                        QStringList expected = twoWay ? row.twoWay : row.readOnly;
                        expected.replaceInStrings(u"%keep"_s, keep);
                        expected.sort();
                        const QByteArray tag = QByteArray(hereNames[row.here]) + ", " + thereNames[row.there]
                            + (twoWay ? ", two-way" : ", read-only") + ", " + keep.toLatin1() + " wins"
                            + (delta ? ", changes listed" : "");
                        QTest::newRow(tag.constData()) << int(row.here) << int(row.there) << int(direction)
                                                       << int(policy) << delta << expected;
                    }
                }
            }
        }
    }

    void matrix()
    {
        QFETCH(int, here);
        QFETCH(int, there);
        QFETCH(int, direction);
        QFETCH(int, policy);
        QFETCH(bool, delta);
        QFETCH(QStringList, expected);
        SyncPlanInput input = inputFor(Here(here), There(there));
        input.direction = SyncDirection(direction);
        input.policy = ConflictPolicy(policy);
        if (delta)
            asDelta(&input);
        const SyncPlan plan = Quenor::planSync(input);
        QCOMPARE(plan.question, SyncPlan::NoQuestion);
        QCOMPARE(described(plan), expected);
        QCOMPARE(plan.tracked, int(input.last.size()));
        // Pure: the same inputs, the same plan.
        QCOMPARE(described(Quenor::planSync(input)), expected);
    }

    // A side that suddenly holds none of the items synced before is likelier
    // a fault (a folder moved away, a disk not mounted, a server's bad
    // listing) than a user who deleted everything: the plan asks first and
    // does nothing; forceDelete lets it go ahead.
    void emptiness_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<int>("direction");
        QTest::addColumn<bool>("force");
        QTest::addColumn<int>("question");
        QTest::addColumn<QStringList>("expected");
        const int twoWay = int(SyncDirection::TwoWay);
        const int readOnly = int(SyncDirection::ReadOnly);
        const QStringList none;

        QTest::newRow("all gone here")
            << u"gone here"_s << twoWay << false << int(SyncPlan::LocalEmptied) << none;
        QTest::newRow("all gone here, forced")
            << u"gone here"_s << twoWay << true << int(SyncPlan::NoQuestion)
            << QStringList { u"DeleteThere here=a.ics there=a.ics etag=a1"_s,
                   u"DeleteThere here=b.ics there=b.ics etag=b1"_s };
        // One way nothing is deleted there: what went here comes back.
        QTest::newRow("all gone here, read-only")
            << u"gone here"_s << readOnly << false << int(SyncPlan::NoQuestion)
            << QStringList { u"Download here=a.ics there=a.ics"_s, u"Download here=b.ics there=b.ics"_s };
        // Moved, not gone.
        QTest::newRow("all renamed here")
            << u"renamed here"_s << twoWay << false << int(SyncPlan::NoQuestion)
            << QStringList { u"Adopt here=a2.ics from=a.ics there=a.ics etag=a1 rev=ra"_s,
                   u"Adopt here=b2.ics from=b.ics there=b.ics etag=b1 rev=rb"_s };
        // A first sync sends nothing, and has nothing to ask.
        QTest::newRow("nothing here, first sync")
            << u"first sync"_s << twoWay << false << int(SyncPlan::NoQuestion)
            << QStringList { u"Download there=a.ics"_s, u"Download there=b.ics"_s };

        QTest::newRow("server lists none")
            << u"empty listing"_s << twoWay << false << int(SyncPlan::ServerEmptied) << none;
        QTest::newRow("server lists none, read-only")
            << u"empty listing"_s << readOnly << false << int(SyncPlan::ServerEmptied) << none;
        QTest::newRow("server lists none, forced")
            << u"empty listing"_s << twoWay << true << int(SyncPlan::NoQuestion)
            << QStringList { u"DeleteHere here=a.ics there=a.ics rev=ra"_s,
                   u"DeleteHere here=b.ics there=b.ics rev=rb"_s };
        QTest::newRow("server's changes remove all")
            << u"all removed"_s << twoWay << false << int(SyncPlan::ServerEmptied) << none;
        // An empty list of changes is no change.
        QTest::newRow("server lists no changes")
            << u"no changes"_s << twoWay << false << int(SyncPlan::NoQuestion) << none;
        // Gone on both sides: nothing to delete on either.
        QTest::newRow("all gone on both sides, forced")
            << u"gone both"_s << twoWay << true << int(SyncPlan::NoQuestion)
            << QStringList { u"Forget here=a.ics there=a.ics"_s, u"Forget here=b.ics there=b.ics"_s };
        // Nothing synced before: nothing to lose, nothing to ask.
        QTest::newRow("empty collection")
            << u"empty"_s << twoWay << false << int(SyncPlan::NoQuestion) << none;
        // One left on either side is an ordinary run.
        QTest::newRow("all but one gone here")
            << u"one left here"_s << twoWay << false << int(SyncPlan::NoQuestion)
            << QStringList { u"DeleteThere here=a.ics there=a.ics etag=a1"_s };
    }

    void emptiness()
    {
        QFETCH(QString, shape);
        QFETCH(int, direction);
        QFETCH(bool, force);
        QFETCH(int, question);
        QFETCH(QStringList, expected);
        SyncPlanInput input;
        input.direction = SyncDirection(direction);
        input.forceDelete = force;
        if (shape != "empty"_L1) {
            input.last = { tracked(u"a.ics"_s, "a1", "ra"), tracked(u"b.ics"_s, "b1", "rb") };
            input.remote = { listed(u"a.ics"_s, "a1"), listed(u"b.ics"_s, "b1") };
        }
        if (shape == "one left here"_L1)
            input.local = { entry(u"b.ics"_s, "rb", u"b"_s) };
        else if (shape == "renamed here"_L1)
            input.local = { entry(u"a2.ics"_s, "ra", u"a"_s), entry(u"b2.ics"_s, "rb", u"b"_s) };
        else if (shape == "empty listing"_L1 || shape == "all removed"_L1 || shape == "no changes"_L1)
            input.local = { entry(u"a.ics"_s, "ra", u"a"_s), entry(u"b.ics"_s, "rb", u"b"_s) };
        if (shape == "empty listing"_L1 || shape == "gone both"_L1)
            input.remote.clear();
        if (shape == "all removed"_L1 || shape == "no changes"_L1) {
            input.remote.clear();
            input.remoteIsDelta = true;
            if (shape == "all removed"_L1)
                input.remoteRemoved = { base + u"a.ics"_s, base + u"b.ics"_s };
        }
        if (shape == "first sync"_L1) {
            input.last.clear();
            input.knownBefore = false;
            input.local = { entry(u"mine.ics"_s, "rm", u"m"_s) };
        }
        const SyncPlan plan = Quenor::planSync(input);
        QCOMPARE(int(plan.question), question);
        if (question != SyncPlan::NoQuestion) {
            QCOMPARE(plan.tracked, 2);
            QVERIFY2(plan.actions.isEmpty(), qPrintable(described(plan).join(u"; "_s)));
        }
        expected.sort();
        QCOMPARE(described(plan), expected);
    }

    // What a run cut short leaves: an intent (the URL chosen for a new
    // entry, journaled before the request went out). The next run sends to
    // that URL again or ties the entry to what the server now has there,
    // never to a fresh URL; and an intent is no item synced before.
    void intents_data()
    {
        QTest::addColumn<bool>("here");
        QTest::addColumn<bool>("there");
        QTest::addColumn<int>("direction");
        QTest::addColumn<QStringList>("expected");
        const int twoWay = int(SyncDirection::TwoWay);
        QTest::newRow("the server has it")
            << true << true << twoWay
            << QStringList { u"Adopt here=Notes.ics there=u1.ics etag=s1 rev=rn"_s };
        QTest::newRow("the server has not")
            << true << false << twoWay
            << QStringList { u"CreateThere here=Notes.ics there=u1.ics rev=rn resend"_s };
        // Deleted here after the request went out: what the server has of
        // it comes down, so nothing is lost.
        QTest::newRow("gone here, the server has it")
            << false << true << twoWay << QStringList { u"Download there=u1.ics"_s };
        QTest::newRow("gone on both sides")
            << false << false << twoWay << QStringList { u"Forget here=Notes.ics there=u1.ics"_s };
        QTest::newRow("read-only, the server has it")
            << true << true << int(SyncDirection::ReadOnly) << QStringList { u"Download there=u1.ics"_s };
    }

    void intents()
    {
        QFETCH(bool, here);
        QFETCH(bool, there);
        QFETCH(int, direction);
        QFETCH(QStringList, expected);
        SyncPlanInput input;
        input.direction = SyncDirection(direction);
        input.last = { tracked(u"o.ics"_s, "o1", "q1") };
        input.local = { entry(u"o.ics"_s, "q1", u"o"_s) };
        input.remote = { listed(u"o.ics"_s, "o1") };
        SyncItemState intent;
        intent.href = base + u"u1.ics"_s;
        intent.localId = u"Notes.ics"_s;
        intent.revision = "rn";
        intent.uid = u"n"_s;
        intent.pending = true;
        input.last.append(intent);
        if (here)
            input.local.append(entry(u"Notes.ics"_s, "rn", u"n"_s));
        if (there)
            input.remote.append(listed(u"u1.ics"_s, "s1"));
        const SyncPlan plan = Quenor::planSync(input);
        QCOMPARE(plan.question, SyncPlan::NoQuestion);
        QCOMPARE(plan.tracked, 1);
        expected.sort();
        QCOMPARE(described(plan), expected);
    }

    // An upload no listing has shown back yet (x.ics, sent as revision r1
    // and answered with etag p1): a listing that lacks it or shows other
    // content does not make it gone or changed there. It is sent again, or
    // both versions are kept; a deletion here still goes through.
    void unconfirmed_data()
    {
        QTest::addColumn<QString>("here"); // "same", "edited", "deleted"
        QTest::addColumn<QString>("there"); // "shown", "missing", "other", "removed"
        QTest::addColumn<bool>("delta");
        QTest::addColumn<QStringList>("expected");
        const QString again = u"CreateThere:NotKeptThere here=x.ics there=x.ics rev=r1"_s;
        for (const bool delta : { false, true }) {
            const auto row = [delta](const char *name) -> QTestData & {
                return QTest::newRow(qPrintable(QString::fromLatin1(name) + (delta ? u", delta"_s : u""_s)));
            };
            row("shown back") << u"same"_s << u"shown"_s << delta << QStringList();
            row("shown back, edited here")
                << u"edited"_s << u"shown"_s << delta
                << QStringList { u"Upload here=x.ics there=x.ics etag=p1 rev=r2"_s };
            row("shown back, deleted here")
                << u"deleted"_s << u"shown"_s << delta
                << QStringList { u"DeleteThere here=x.ics there=x.ics etag=p1"_s };
            row("not listed") << u"same"_s << u"missing"_s << delta << QStringList { again };
            row("not listed, edited here")
                << u"edited"_s << u"missing"_s << delta
                << QStringList { u"CreateThere:NotKeptThere here=x.ics there=x.ics rev=r2"_s };
            row("not listed, deleted here") << u"deleted"_s << u"missing"_s << delta
                                            << QStringList { u"Forget here=x.ics there=x.ics"_s };
            row("other content there")
                << u"same"_s << u"other"_s << delta
                << QStringList {
                       u"Conflict:NotKeptThere here=x.ics there=x.ics etag=s2 rev=r1 keep=server"_s
                   };
            row("other content there, edited here")
                << u"edited"_s << u"other"_s << delta
                << QStringList {
                       u"Conflict:NotKeptThere here=x.ics there=x.ics etag=s2 rev=r2 keep=server"_s
                   };
            row("other content there, deleted here")
                << u"deleted"_s << u"other"_s << delta
                << QStringList {
                       u"Conflict:DeletedHereChangedThere here=x.ics there=x.ics etag=s2 keep=server"_s
                   };
        }
        QTest::newRow("named removed in a delta")
            << u"same"_s << u"removed"_s << true << QStringList { again };
        // Nothing else tracked: a server that dropped the upload has not
        // emptied the collection.
        QTest::newRow("the only item, not listed")
            << u"same"_s << u"alone"_s << false << QStringList { again };
    }

    void unconfirmed()
    {
        QFETCH(QString, here);
        QFETCH(QString, there);
        QFETCH(bool, delta);
        QFETCH(QStringList, expected);
        SyncPlanInput input;
        if (there != u"alone"_s) {
            input.last = { tracked(u"o.ics"_s, "o1", "q1") };
            input.local = { entry(u"o.ics"_s, "q1", u"o"_s) };
            input.remote = { listed(u"o.ics"_s, "o1") };
        }
        SyncItemState sent = tracked(u"x.ics"_s, "p1", "r1");
        sent.unconfirmed = true;
        input.last.append(sent);
        if (here == u"same"_s)
            input.local.append(entry(u"x.ics"_s, "r1", u"x"_s));
        else if (here == u"edited"_s)
            input.local.append(entry(u"x.ics"_s, "r2", u"x"_s));
        if (there == u"shown"_s)
            input.remote.append(listed(u"x.ics"_s, "p1"));
        else if (there == u"other"_s)
            input.remote.append(listed(u"x.ics"_s, "s2"));
        if (delta) {
            // A list of changes since a token older than the upload: the
            // upload is in it when the server kept it.
            input.remoteIsDelta = true;
            input.remote.removeIf([](const SyncRemoteEntry &e) {
                return e.href.endsWith(u"o.ics"_s);
            });
            if (there == u"removed"_s)
                input.remoteRemoved.append(sent.href);
        }
        const SyncPlan plan = Quenor::planSync(input);
        QCOMPARE(plan.question, SyncPlan::NoQuestion);
        expected.sort();
        QCOMPARE(described(plan), expected);
    }

    // Odd listings: an item without an etag (from a server that gives none)
    // cannot be shown unchanged, and an href listed twice is one item.
    void listings()
    {
        SyncPlanInput input;
        input.last = { tracked(u"a.ics"_s, QByteArray(), "ra"), tracked(u"b.ics"_s, "b1", "rb") };
        input.local = { entry(u"a.ics"_s, "ra", u"a"_s), entry(u"b.ics"_s, "rb", u"b"_s) };
        input.remote = { listed(u"a.ics"_s, QByteArray()), listed(u"b.ics"_s, "b1"), listed(u"n.ics"_s, "n1"),
            listed(u"n.ics"_s, "n1") };
        QCOMPARE(described(Quenor::planSync(input)),
            QStringList({ u"Download here=a.ics there=a.ics rev=ra"_s, u"Download there=n.ics"_s }));
    }
};

QTEST_GUILESS_MAIN(TestSyncPlan)
#include "tst_syncplan.moc"
