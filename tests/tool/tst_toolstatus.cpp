// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
//
// quenor status DIR: the last run, local changes not yet sent and conflict
// copies, read from the folder alone, with the server stopped.

#include "davserverprocess.h"
#include "itemdata.h"
#include "testfiles.h"
#include "toolrunner.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using QuenorTest::DavServerProcess;
using QuenorTest::rawRequest;
using QuenorTest::runTool;
using QuenorTest::ToolResult;

// Runs quenor sync to bring a mirror folder into a known state and then checks what quenor status
// says about it. afterRuns() is one long scenario in which each step builds on the folder the
// earlier ones left: no folder, a first run, a conflict, unsent edits, a stopped server, a failed
// run and a dry run. Moving a step changes the counts that later ones expect. accountAndNoMirror()
// works without a server, on a folder that was never synced.
class TestToolStatus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Just looks whether Radicale is there; afterRuns() starts its own server. A skip here also
    // skips accountAndNoMirror(), which needs none.
    void initTestCase()
    {
        if (!DavServerProcess::isInstalled(DavServerProcess::Radicale)) {
            if (QuenorTest::inCi())
                QFAIL("Radicale is needed in CI");
            QSKIP("Radicale is not installed");
        }
    }

    void afterRuns()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        DavServerProcess server(DavServerProcess::Radicale);
        QString whyNot;
        QVERIFY2(server.start(&whyNot), qPrintable(whyNot));
        // Returns the bare status, so a caller can ask for 201 exactly or for any success. The
        // event is made with the file's base name, "a" for /alice/calendar/a.ics, and the local
        // edits further down use the same name to stay versions of the same event.
        const auto put = [&server](const QString &path, const QByteArray &summary) {
            return rawRequest("PUT", server.url(path),
                QuenorTest::icsEvent(QFileInfo(path).baseName().toUtf8(), summary),
                { { "Content-Type", "text/calendar" } })
                .status;
        };
        // Each item has its own part later: a.ics gets the conflict, b.ics is edited and c.ics is
        // deleted.
        QCOMPARE(put(u"/alice/calendar/a.ics"_s, "A"), 201);
        QCOMPARE(put(u"/alice/calendar/b.ics"_s, "B"), 201);
        QCOMPARE(put(u"/alice/calendar/c.ics"_s, "C"), 201);
        const QString dir = home.filePath(u"mirror"_s);
        const QStringList sync { u"sync"_s, server.rootUrl(false).toString(), dir, u"--user"_s, u"alice"_s };
        const QStringList status { u"status"_s, dir };

        // Before any run: no mirror.
        ToolResult result = runTool(status);
        // Nothing has created the folder yet. Status must fail here, and not report an empty
        // mirror.
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains("no such folder"), qPrintable(result.all()));

        result = runTool(sync, server.password());
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
        result = runTool(status);
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
        const QString clean = QString::fromUtf8(result.out);
        // The server's port differs from run to run, so the text is matched up to the colon before
        // it.
        QVERIFY2(clean.contains(u" mirrors http://127.0.0.1:"_s) && clean.contains(u"(two-way)"_s),
            qPrintable(clean));
        // The time of the run cannot be known, so its form alone is matched. Two collections are
        // counted although this test puts items into one.
        QVERIFY2(
            QRegularExpression(
                u"last run: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC, complete \\(2 collections\\)"_s)
                .match(clean)
                .hasMatch(),
            qPrintable(clean));
        QVERIFY2(
            clean.contains(u"local changes not yet sent: 0 new, 0 changed, 0 deleted"_s), qPrintable(clean));
        QVERIFY2(clean.contains(u"conflict copies in .conflicts/: 0"_s), qPrintable(clean));

        // A conflict: a.ics changed on both sides; the server wins, ours is kept.
        QVERIFY(QuenorTest::writeFile(dir + u"/calendar/a.ics"_s, QuenorTest::icsEvent("a", "Ours")));
        // The item exists already, so the answer may be 201 or 204. Dividing by 100 accepts any
        // 2xx status.
        QVERIFY(put(u"/alice/calendar/a.ics"_s, "Theirs") / 100 == 2);
        result = runTool(sync, server.password());
        // Exit status 3 means that the run was completed but met a conflict. This run also settles
        // it, so a.ics is not among the local changes below.
        QVERIFY2(result.exitCode == 3, qPrintable(result.all()));
        // Then local edits the next run has not sent yet.
        QVERIFY(QuenorTest::writeFile(dir + u"/calendar/b.ics"_s, QuenorTest::icsEvent("b", "B edited")));
        QVERIFY(QFile::remove(dir + u"/calendar/c.ics"_s));
        QVERIFY(QuenorTest::writeFile(dir + u"/calendar/new.ics"_s, QuenorTest::icsEvent("new", "New")));

        // From here on a status that asked the server would get no answer. The snapshot is taken
        // after the local edits and before status runs, so a difference later can come from status
        // alone.
        server.stop();
        const auto before = QuenorTest::snapshot(dir);
        result = runTool(status);
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
        const QString text = QString::fromUtf8(result.out);
        // A conflict does not make a run incomplete: the result is still "complete", with the
        // conflict counted beside it.
        QVERIFY2(text.contains(u"UTC, complete (2 collections, 1 conflict)"_s), qPrintable(text));
        // The list is in order of path, not of kind: b, c, new. The file of the conflict does not
        // appear, since both sides agree on it again.
        QVERIFY2(text.contains(
                     u"local changes not yet sent: 1 new, 1 changed, 1 deleted\n"
                     "  calendar/b.ics (changed)\n  calendar/c.ics (deleted)\n  calendar/new.ics (new)\n"_s),
            qPrintable(text));
        // The copy's name begins with a and ends in .ics, and what stands between is left open.
        // The group catches the path relative to the mirror, which then serves to read the file
        // and to compare with the JSON.
        const QRegularExpression copyLine(
            u"conflict copies in .conflicts/: 1\n  (\\.conflicts/calendar/a[^\n]*\\.ics)\n"_s);
        const auto copy = copyLine.match(text);
        QVERIFY2(copy.hasMatch(), qPrintable(text));
        // The server's version won in a.ics, so the copy must hold the local text, "Ours".
        QVERIFY(QuenorTest::readFile(dir + u'/' + copy.captured(1)).contains("SUMMARY:Ours"));
        // Asking changes nothing.
        QVERIFY2(QuenorTest::differences(before, QuenorTest::snapshot(dir)).isEmpty(),
            "status changed the folder");

        // The same as JSON.
        result = runTool({ u"status"_s, dir, u"--json"_s });
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
        const QJsonObject json = QJsonDocument::fromJson(result.out).object();
        QCOMPARE(json.value(u"mode"_s).toString(), u"two-way"_s);
        QCOMPARE(json.value(u"lastRun"_s).toObject().value(u"result"_s).toString(), u"complete"_s);
        QCOMPARE(json.value(u"lastRun"_s).toObject().value(u"conflicts"_s).toInt(), 1);
        // One new, one changed and one deleted file give three entries in a single array.
        QCOMPARE(json.value(u"localChanges"_s).toArray().size(), 3);
        QCOMPARE(json.value(u"conflictCopies"_s).toArray().first().toString(), copy.captured(1));

        // A run with the server down is recorded as failed, with its reason.
        result = runTool(sync, server.password());
        // The sync fails with 2, but the status after it succeeds with 0: reporting a failed run
        // is not a failure of status itself.
        QCOMPARE(result.exitCode, 2);
        result = runTool(status);
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
        QVERIFY2(result.out.contains("UTC, failed: collection discovery failed"), result.out.constData());
        // The local changes are still waiting.
        QVERIFY2(result.out.contains("local changes not yet sent: 1 new, 1 changed, 1 deleted"),
            result.out.constData());

        // A dry run is no run.
        const QByteArray record = QuenorTest::readFile(dir + u"/.quenor-sync.last-run"_s);
        // The record is that of the failed run just above. Without this check, two reads that both
        // gave nothing would compare as equal and the test would prove nothing.
        QVERIFY(!record.isEmpty());
        result = runTool(sync + QStringList { u"--dry-run"_s }, server.password());
        QCOMPARE(QuenorTest::readFile(dir + u"/.quenor-sync.last-run"_s), record);
    }

    // With an account, its folder; a folder that was never synced is no mirror.
    void accountAndNoMirror()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString dir = home.filePath(u"plain"_s);
        // A subfolder named like a collection is there on purpose: the look of a mirror is not
        // enough, as the folder was never synced.
        QVERIFY(QDir().mkpath(dir + u"/calendar"_s));
        QVERIFY(QDir().mkpath(home.filePath(u"config/quenor"_s)));
        QVERIFY(QuenorTest::writeFile(home.filePath(u"config/quenor/config.ini"_s),
            (u"[mine]\nurl = http://127.0.0.1:9/\ndir = "_s + dir + u'\n').toUtf8()));
        QProcessEnvironment environment;
        environment.insert(u"XDG_CONFIG_HOME"_s, home.filePath(u"config"_s));
        // No folder is given on the command line, so it can come only from the account's dir key.
        // The last check, that the message names this folder, confirms it.
        const ToolResult result = runTool({ u"status"_s, u"-a"_s, u"mine"_s }, {}, {}, environment);
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains("is no quenor mirror"), qPrintable(result.all()));
        QVERIFY2(result.err.contains(dir.toUtf8()), qPrintable(result.all()));
    }
};

QTEST_GUILESS_MAIN(TestToolStatus)
#include "tst_toolstatus.moc"
