// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
//
// quenor sync --all: every account of the config file, one line each and a
// total, the exit status the worst of them; two Radicale servers, one of
// them stopped.

#include "davserverprocess.h"
#include "itemdata.h"
#include "testfiles.h"
#include "toolrunner.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using QuenorTest::DavServerProcess;
using QuenorTest::rawRequest;
using QuenorTest::runTool;
using QuenorTest::ToolResult;

// Runs quenor sync --all with a config file of three accounts and compares its lines, total, JSON
// and exit status with what each account should give. twoAccountsOneFailing() is a single
// sequence: both servers up, then the second stopped, then a conflict on the first while the
// second is still down, and last a config file with the first account alone. The folders and
// servers are kept from step to step, so each count depends on what earlier runs have fetched.
// usage() checks that --all refuses a URL and a folder.
class TestToolSyncAll : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!DavServerProcess::isInstalled(DavServerProcess::Radicale)) {
            if (QuenorTest::inCi())
                QFAIL("Radicale is needed in CI");
            QSKIP("Radicale is not installed");
        }
    }

    void twoAccountsOneFailing()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        // Two processes at once, so that one can be stopped while the other goes on serving its
        // account.
        DavServerProcess first(DavServerProcess::Radicale);
        DavServerProcess second(DavServerProcess::Radicale);
        QString whyNot;
        QVERIFY2(first.start(&whyNot), qPrintable(whyNot));
        QVERIFY2(second.start(&whyNot), qPrintable(whyNot));
        // One item goes to the first server and two to the second. The unequal numbers tell the
        // accounts apart in the output: 1 new for home, 2 for work and 3 in the total.
        QCOMPARE(rawRequest("PUT", first.url(u"/alice/calendar/one.ics"_s),
                     QuenorTest::icsEvent("one", "First"), { { "Content-Type", "text/calendar" } })
                     .status,
            201);
        QCOMPARE(rawRequest("PUT", second.url(u"/alice/calendar/two.ics"_s),
                     QuenorTest::icsEvent("two", "Second"), { { "Content-Type", "text/calendar" } })
                     .status,
            201);
        QCOMPARE(rawRequest("PUT", second.url(u"/alice/calendar/three.ics"_s),
                     QuenorTest::icsEvent("three", "Third"), { { "Content-Type", "text/calendar" } })
                     .status,
            201);
        // These paths are not created here; the first sync makes the folders.
        const QString firstDir = home.filePath(u"first"_s);
        const QString secondDir = home.filePath(u"second"_s);
        QVERIFY(QDir().mkpath(home.filePath(u"config/quenor"_s)));
        // "notes" has no folder: it is no sync account, and no failure.
        QVERIFY(QuenorTest::writeFile(home.filePath(u"config/quenor/config.ini"_s),
            (u"[home]\nurl = %1\nuser = alice\ndir = %2\n\n[work]\nurl = %3\nuser = alice\ndir = %4\n\n"
             "[notes]\nurl = %3\n"_s)
                .arg(first.rootUrl(false).toString(), firstDir, second.rootUrl(false).toString(), secondDir)
                .toUtf8()));
        QProcessEnvironment environment;
        environment.insert(u"XDG_CONFIG_HOME"_s, home.filePath(u"config"_s));
        // One password is passed for the whole run, so both servers have to accept that of the
        // first. The lambda refers to the environment and server above, and `more` is appended
        // after --all.
        const auto syncAll = [&](const QStringList &more = {}) {
            return runTool(QStringList { u"sync"_s, u"--all"_s } + more, first.password(), {}, environment);
        };

        ToolResult result = syncAll();
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
        QVERIFY(QFile::exists(firstDir + u"/calendar/one.ics"_s));
        QVERIFY(QFile::exists(secondDir + u"/calendar/two.ics"_s));
        // Skipping empty parts drops the empty text after the last line break. Four lines remain:
        // three accounts in the order of the config file and the total.
        const QStringList lines = QString::fromUtf8(result.out).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4);
        // Names are padded to the longest, notes, and followed by two spaces: five letters and two
        // spaces there, four letters and three spaces here. The ends of the lines are not
        // compared.
        QVERIFY2(lines.at(0).startsWith(
                     u"home   2 collections: 1 new, 0 changed, 0 deleted, 0 skipped, 0 failed"_s),
            qPrintable(lines.at(0)));
        QVERIFY2(
            lines.at(1).startsWith(u"work   2 collections: 2 new, 0 changed"_s), qPrintable(lines.at(1)));
        QVERIFY2(lines.at(2).startsWith(u"notes  skipped: no dir"_s), qPrintable(lines.at(2)));
        // 1 from home and 2 from work make 3 new. The skipped notes counts as an account here but
        // adds nothing to the failed ones.
        QVERIFY2(lines.at(3).startsWith(u"3 accounts: 3 new, 0 changed, 0 deleted, 0 skipped, 0 failed"_s),
            qPrintable(lines.at(3)));

        // The second server gone: that account fails, the first is synced.
        QCOMPARE(rawRequest("PUT", first.url(u"/alice/calendar/later.ics"_s),
                     QuenorTest::icsEvent("later", "Later"), { { "Content-Type", "text/calendar" } })
                     .status,
            201);
        // The snapshot of the second account's folder is compared after the run: an account whose
        // server does not answer must lose nothing from its mirror.
        second.stop();
        const auto secondBefore = QuenorTest::snapshot(secondDir);
        result = syncAll();
        // One failed account is enough for status 2, although home was synced in the same run.
        QVERIFY2(result.exitCode == 2, qPrintable(result.all()));
        QVERIFY(QFile::exists(firstDir + u"/calendar/later.ics"_s));
        QVERIFY(QuenorTest::differences(secondBefore, QuenorTest::snapshot(secondDir)).isEmpty());
        const QStringList failing = QString::fromUtf8(result.out).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(failing.size(), 4);
        // one.ics was fetched by the first run, so later.ics alone is new.
        QVERIFY2(failing.at(0).startsWith(u"home   2 collections: 1 new"_s), qPrintable(failing.at(0)));
        QVERIFY2(failing.at(1).startsWith(u"work   failed: "_s), qPrintable(failing.at(1)));
        QVERIFY2(failing.at(3).startsWith(u"3 accounts (1 failed): 1 new"_s), qPrintable(failing.at(3)));
        // Error lines carry the account's name, which tells them apart when several accounts fail
        // in one run.
        QVERIFY2(result.err.contains("quenor: work: "), result.err.constData());

        // As JSON: each account with its own status.
        result = syncAll({ u"--json"_s });
        // The failure shows in three places that must agree: the exit status of the process,
        // exitCode at the top of the JSON and exitCode of the account itself. The skipped account
        // is in the array too, hence three entries.
        QCOMPARE(result.exitCode, 2);
        const QJsonObject json = QJsonDocument::fromJson(result.out).object();
        QCOMPARE(json.value(u"exitCode"_s).toInt(), 2);
        QCOMPARE(json.value(u"failedAccounts"_s).toInt(), 1);
        const QJsonArray accounts = json.value(u"accounts"_s).toArray();
        QCOMPARE(accounts.size(), 3);
        QCOMPARE(accounts.at(0).toObject().value(u"exitCode"_s).toInt(), 0);
        QCOMPARE(accounts.at(1).toObject().value(u"exitCode"_s).toInt(), 2);

        // A conflict in one account and a failure in another: the failure is worse.
        QVERIFY(
            QuenorTest::writeFile(firstDir + u"/calendar/one.ics"_s, QuenorTest::icsEvent("one", "Ours")));
        // The item is replaced, not created, so any 2xx status is accepted. Together with the
        // local edit just before, it gives both sides a change since the last run, which is what
        // makes a conflict.
        QVERIFY(rawRequest("PUT", first.url(u"/alice/calendar/one.ics"_s),
                    QuenorTest::icsEvent("one", "Theirs"), { { "Content-Type", "text/calendar" } })
                    .status
                / 100
            == 2);
        // Worse does not mean a higher number. home alone would give 3 for its conflict and work
        // gives 2 for its failure, and 2 is what the run must return.
        result = syncAll();
        QVERIFY2(result.exitCode == 2, qPrintable(result.all()));
        QVERIFY2(result.out.contains("1 conflict"), result.out.constData());

        // With the other one back: the conflict alone, 3.
        QVERIFY(QuenorTest::writeFile(
            firstDir + u"/calendar/one.ics"_s, QuenorTest::icsEvent("one", "Ours again")));
        // The run before has settled the first conflict, so both sides need another change to
        // bring about a new one.
        QVERIFY(rawRequest("PUT", first.url(u"/alice/calendar/one.ics"_s),
                    QuenorTest::icsEvent("one", "Theirs again"), { { "Content-Type", "text/calendar" } })
                    .status
                / 100
            == 2);
        // The second server is still stopped. The config file is written again with home as its
        // one account, so no failure is left to hide the conflict.
        QVERIFY(QFile::remove(home.filePath(u"config/quenor/config.ini"_s)));
        QVERIFY(QuenorTest::writeFile(home.filePath(u"config/quenor/config.ini"_s),
            (u"[home]\nurl = %1\nuser = alice\ndir = %2\n"_s)
                .arg(first.rootUrl(false).toString(), firstDir)
                .toUtf8()));
        result = syncAll();
        QVERIFY2(result.exitCode == 3, qPrintable(result.all()));
    }

    void usage()
    {
        // Status 1 stands for a wrong command line. The accounts bring their own URLs and folders,
        // so a URL or folder beside --all has no meaning and is refused.
        const ToolResult withUrl = runTool({ u"sync"_s, u"--all"_s, u"http://127.0.0.1:9/"_s, u"/tmp/x"_s });
        QCOMPARE(withUrl.exitCode, 1);
        QVERIFY2(withUrl.err.contains("give no URL, DIR or --account"), withUrl.err.constData());
    }
};

QTEST_GUILESS_MAIN(TestToolSyncAll)
#include "tst_toolsyncall.moc"
