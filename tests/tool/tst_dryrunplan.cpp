// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// quenor sync --dry-run shows the plan the real run then carries out, no
// more and no less: on the same mirror and server, the dry run's "would"
// lines and counts are set against what the real run did, read from its
// --json counts and from the files and the server before and after it.

#include "davserverprocess.h"
#include "syncfixture.h"
#include "testfiles.h"
#include "toolrunner.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <QSet>

#include <optional>

using namespace Qt::StringLiterals;
using namespace QuenorTest;

namespace {

const QStringList countNames { u"new"_s, u"changed"_s, u"deleted"_s, u"skipped"_s, u"failed"_s,
    u"serverNew"_s, u"serverChanged"_s, u"serverDeleted"_s, u"conflicts"_s };

QJsonObject collectionOf(const ToolResult &run, const QString &folder)
{
    for (const QJsonValue &value :
        QJsonDocument::fromJson(run.out).object().value(u"collections"_s).toArray()) {
        if (value.toObject().value(u"folder"_s).toString() == folder)
            return value.toObject();
    }
    return {};
}

QMap<QString, int> countsOf(const QJsonObject &collection)
{
    QMap<QString, int> counts;
    for (const QString &name : countNames)
        counts.insert(name, collection.value(name).toInt(-1));
    return counts;
}

QString describeCounts(const QMap<QString, int> &counts)
{
    QStringList parts;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        parts << it.key() + u'=' + QString::number(it.value());
    return parts.join(u' ');
}

// UID -> the mirror file holding it, and -> the server's item holding it.
QMap<QByteArray, QString> byUid(const QMap<QString, QByteArray> &bodies)
{
    QMap<QByteArray, QString> names;
    for (auto it = bodies.cbegin(); it != bodies.cend(); ++it)
        names.insert(uidOf(it.value()), it.key());
    return names;
}

// Everything one side holds at one moment.
struct Sides
{
    QMap<QString, QByteArray> mirror; // file -> content
    QMap<QString, QByteArray> server; // href name -> body
    QStringList copies; // under .conflicts/
};

Sides sidesOf(const SyncMirror &m)
{
    return { mirrorBodies(m), serverBodies(m), conflictCopies(m) };
}

// What a run did, told in the words its dry run uses: `base` is the
// mirror as last synced (whose names the state holds), `before` and
// `after` the two sides around the run.
QStringList whatItDid(const SyncMirror &m, const QMap<QString, QByteArray> &base, const Sides &before,
    const Sides &after, bool twoWay)
{
    const QString f = m.folderName + u'/';
    const QMap<QByteArray, QString> baseNames = byUid(base);
    const QMap<QByteArray, QString> hereAfter = byUid(after.mirror);
    QStringList did;
    QSet<QString> conflicted;

    // A new copy under .conflicts/ is named after the file it belongs to.
    for (const QString &copy : after.copies) {
        if (before.copies.contains(copy))
            continue;
        const QString stem = copy.section(u'.', 0, 0);
        const QString name = stem + m.ext();
        conflicted.insert(name);
        did << u"would keep both versions of "_s + f + name
                + (before.mirror.contains(name) ? u" (changed here and on the server)"_s
                                                : u" (deleted here, changed on the server)"_s);
    }
    // Deleted here, changed there, the server's version back in place
    // (nothing of ours to copy): a conflict too. One way, it is the copy
    // being made whole again.
    for (auto it = after.mirror.cbegin(); it != after.mirror.cend(); ++it) {
        const QString &name = it.key();
        if (conflicted.contains(name) || before.mirror.contains(name))
            continue;
        const bool known = base.contains(name) && uidOf(base.value(name)) == uidOf(it.value());
        if (known && twoWay) {
            conflicted.insert(name);
            did << u"would keep both versions of "_s + f + name + u" (deleted here, changed on the server)"_s;
        } else {
            did << u"would download "_s + f + name + (known ? u" (changed)"_s : u" (new)"_s);
        }
    }
    for (auto it = before.mirror.cbegin(); it != before.mirror.cend(); ++it) {
        const QString &name = it.key();
        if (conflicted.contains(name))
            continue;
        if (!after.mirror.contains(name))
            did << u"would delete "_s + f + name + u" here"_s;
        else if (after.mirror.value(name) != it.value())
            did << u"would download "_s + f + name + u" (changed)"_s;
    }

    // On the server, items are told by the file that holds their UID.
    for (auto it = after.server.cbegin(); it != after.server.cend(); ++it) {
        const QByteArray uid = uidOf(it.value());
        const QString name = hereAfter.value(uid, u"?"_s + it.key());
        if (conflicted.contains(name))
            continue;
        if (!before.server.contains(it.key()))
            did << u"would upload "_s + f + name + u" (new)"_s;
        else if (textOf(before.server.value(it.key())) != textOf(it.value()))
            did << u"would upload "_s + f + name + u" (changed)"_s;
    }
    for (auto it = before.server.cbegin(); it != before.server.cend(); ++it) {
        if (after.server.contains(it.key()))
            continue;
        const QString name = baseNames.value(uidOf(it.value()), u"?"_s + it.key());
        if (!conflicted.contains(name))
            did << u"would delete "_s + f + name + u" on the server"_s;
    }
    did.sort();
    return did;
}

} // namespace

class TestDryRunPlan : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_work;
    std::optional<SyncFixture> m_fixture;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_work.isValid());
        m_fixture.emplace(m_work.path());
        QString why;
        QVERIFY2(m_fixture->start(&why), qPrintable(why));
    }

    void cleanupTestCase() { m_fixture.reset(); }

    void cleanup()
    {
        const QStringList unconditional = m_fixture->cleanup();
        QVERIFY2(unconditional.isEmpty(),
            qPrintable(u"writes without a precondition: "_s + unconditional.join(u"; "_s)));
    }

    // Every kind of change on each side at once, both ways and one way.
    void planIsTheRun_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QByteArray>("knownFault");
        // Today's engine: the real run counts the server's version of a
        // conflict as a change here, the dry run does not.
        const QByteArray counts = "the dry run counts conflicts apart from the changes";
        QTest::newRow("Radicale, two-way") << int(DavServerProcess::Radicale) << false << counts;
        QTest::newRow("Xandikos, two-way") << int(DavServerProcess::Xandikos) << false << counts;
        // Today's engine: the dry run plans to download what the real run
        // leaves alone as changed here.
        const QByteArray fault = "a read-only dry run plans downloads the run does not make";
        QTest::newRow("Radicale, read-only") << int(DavServerProcess::Radicale) << true << fault;
        QTest::newRow("Xandikos, read-only") << int(DavServerProcess::Xandikos) << true << fault;
    }

    void planIsTheRun()
    {
        QFETCH(int, kind);
        QFETCH(bool, readOnly);
        QFETCH(QByteArray, knownFault);
        ProxiedServer *server = m_fixture->server(DavServerProcess::Kind(kind));
        if (!server)
            QSKIP("the server is not installed");
        const QStringList uids { u"e1"_s, u"e2"_s, u"e3"_s, u"e4"_s, u"e5"_s, u"e6"_s, u"e7"_s, u"e8"_s,
            u"e9"_s };
        SyncMirror m;
        QVERIFY2(m_fixture->prepare(server, u"plan"_s, false, uids, &m,
                     readOnly ? QStringList { u"--read-only"_s } : QStringList()),
            qPrintable(m.why));
        const QMap<QString, QByteArray> base = mirrorBodies(m);
        const auto edit = [&](const char *uid, const QByteArray &text) {
            return writeFile(m.file(QString::fromLatin1(uid) + u".ics"_s), item(false, uid, text));
        };
        const auto editThere = [&](const char *uid, const QByteArray &text) {
            return serverPut(m, QString::fromLatin1(uid) + u".ics"_s, item(false, uid, text)) / 100 == 2;
        };
        // Here: changed, new, deleted, moved, moved and changed.
        QVERIFY(edit("e1", "Changed here"));
        QVERIFY(writeFile(m.file(u"n1.ics"_s), item(false, "n1", "New here")));
        QVERIFY(QFile::remove(m.file(u"e2.ics"_s)));
        QVERIFY(QFile::rename(m.file(u"e7.ics"_s), m.file(u"moved.ics"_s)));
        QVERIFY(QFile::remove(m.file(u"e9.ics"_s)));
        QVERIFY(writeFile(m.file(u"renamed.ics"_s), item(false, "e9", "Moved and changed here")));
        // There: changed, deleted, new.
        QVERIFY(editThere("e3", "Changed on the server"));
        QCOMPARE(serverDelete(m, u"e4.ics"_s) / 100, 2);
        QVERIFY(serverPut(m, u"s1.ics"_s, item(false, "s1", "New on the server")) / 100 == 2);
        // Both: changed and changed, deleted here and changed there, changed
        // here and deleted there.
        QVERIFY(edit("e5", "Changed here"));
        QVERIFY(editThere("e5", "Changed on the server"));
        QVERIFY(QFile::remove(m.file(u"e6.ics"_s)));
        QVERIFY(editThere("e6", "Changed on the server"));
        QVERIFY(edit("e8", "Changed here"));
        QCOMPARE(serverDelete(m, u"e8.ics"_s) / 100, 2);

        const Sides before = sidesOf(m);
        const QMap<QString, QByteArray> snapshotBefore = snapshot(m.dir);
        const ToolResult dry = m_fixture->sync(m, { u"--dry-run"_s, u"--json"_s });
        QVERIFY2(dry.exitCode == 0 || dry.exitCode == 2 || dry.exitCode == 3, qPrintable(dry.all()));
        QVERIFY2(writes(*server).isEmpty(), qPrintable(describe(writes(*server))));
        QCOMPARE(differences(snapshotBefore, snapshot(m.dir)), QString());
        QCOMPARE(differences(before.server, serverBodies(m)), QString());
        const QJsonObject planned = collectionOf(dry, m.folderName);
        QVERIFY2(!planned.isEmpty(), dry.out.constData());
        // The lines that announce a change (others may say what stays).
        QStringList plan;
        for (const QJsonValue &value : planned.value(u"plan"_s).toArray()) {
            const QString line = value.toString();
            for (const QString &change : { u"would upload "_s, u"would download "_s, u"would delete "_s,
                     u"would keep both versions of "_s }) {
                if (line.startsWith(change)) {
                    plan << line;
                    break;
                }
            }
        }
        plan.sort();
        QVERIFY2(!plan.isEmpty(), dry.out.constData());

        const ToolResult run = m_fixture->sync(m, { u"--json"_s });
        const Sides after = sidesOf(m);
        const QStringList did = whatItDid(m, base, before, after, !readOnly);
        const QJsonObject done = collectionOf(run, m.folderName);
        QVERIFY2(!done.isEmpty(), run.out.constData());

        QStringList problems;
        if (plan != did)
            problems << u"planned:\n  "_s + plan.join(u"\n  "_s) + u"\ndone:\n  "_s + did.join(u"\n  "_s);
        if (countsOf(planned) != countsOf(done))
            problems << u"planned counts: "_s + describeCounts(countsOf(planned)) + u"\ndone counts:    "_s
                    + describeCounts(countsOf(done));
        // (knownFault names what the engine before the library's did here.)
        Q_UNUSED(knownFault);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n') + u"\n"_s + run.all()));

        // And the plan was not an empty one: each side changed.
        QVERIFY2(did.size() >= (readOnly ? 4 : 9), qPrintable(did.join(u"\n"_s)));
    }
};

QTEST_GUILESS_MAIN(TestDryRunPlan)
#include "tst_dryrunplan.moc"
