// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// quenor sync --watch against Radicale behind the fault proxy (its log
// counts the requests): local changes go within seconds, an editor's burst
// is one upload, server changes come within the interval, SIGTERM ends
// cleanly, a server that goes away is one line and back another.

#include "davserverprocess.h"
#include "itemdata.h"
#include "testfiles.h"
#include "toolrunner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <csignal>

using namespace Qt::StringLiterals;
using QuenorTest::DavServerProcess;
using QuenorTest::icsEvent;
using QuenorTest::inCi;
using QuenorTest::readFile;
using QuenorTest::runTool;
using QuenorTest::ToolResult;
using QuenorTest::writeFile;

namespace {

// A watch running as a process, with what it printed so far.
struct Watch
{
    std::unique_ptr<QProcess> process;
    QByteArray out;
    QByteArray err;

    QByteArray stdoutText()
    {
        out += process->readAllStandardOutput();
        return out;
    }
    QByteArray stderrText()
    {
        err += process->readAllStandardError();
        return err;
    }
    void signal(int number) { ::kill(pid_t(process->processId()), number); }
    // Ends it with SIGTERM; its exit status, -1 when it took longer than `ms`.
    int terminate(qint64 *took = nullptr, int ms = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        signal(SIGTERM);
        const ToolResult result = QuenorTest::finishTool(*process, ms);
        if (took)
            *took = clock.elapsed();
        out += result.out;
        err += result.err;
        return result.exitCode;
    }
};

} // namespace

class TestToolWatch : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<DavServerProcess> m_radicale;
    std::unique_ptr<QProcess> m_proxy;
    QTemporaryDir m_work;
    quint16 m_proxyPort = 0;

    QString rulesPath() const { return m_work.filePath(u"rules.json"_s); }
    QString proxyUrl() const { return u"http://127.0.0.1:%1/"_s.arg(m_proxyPort); }

    void setFaults(const QByteArray &json) { QVERIFY(writeFile(rulesPath(), json)); }

    bool startProxy(quint16 port = 0)
    {
        m_proxy = std::make_unique<QProcess>();
        m_proxy->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments { QStringLiteral(QUENOR_TEST_SUPPORT_DIR "/faultproxy.py"),
            QString::number(m_radicale->port()), rulesPath() };
        if (port != 0)
            arguments.append(QString::number(port));
        m_proxy->start(u"python3"_s, arguments);
        if (!m_proxy->waitForReadyRead(10000))
            return false;
        const QByteArray line = m_proxy->readLine().trimmed();
        if (!line.startsWith("PORT "))
            return false;
        m_proxyPort = quint16(line.mid(5).toUInt());
        return true;
    }

    void stopProxy()
    {
        m_proxy->kill();
        m_proxy->waitForFinished();
    }

    // The proxy's log lines that match `pattern`.
    int logged(const QString &pattern) const
    {
        const QRegularExpression match(pattern);
        int count = 0;
        for (const QByteArray &line : readFile(rulesPath() + u".log"_s).split('\n'))
            count += match.match(QString::fromUtf8(line)).hasMatch() ? 1 : 0;
        return count;
    }

    bool onServer(const QString &path, const QByteArray &text)
    {
        const auto answer = QuenorTest::rawRequest("GET", m_radicale->url(path));
        return answer.status == 200 && answer.body.contains(text);
    }

    bool put(const QString &path, const QByteArray &body)
    {
        return QuenorTest::rawRequest(
                   "PUT", m_radicale->url(path), body, { { "Content-Type", "text/calendar" } })
                   .status
            / 100
            == 2;
    }

    // A watch of `dir` through the proxy, every 5 s; it has made its first sync.
    Watch watch(const QString &dir, const QStringList &extra = {})
    {
        Watch started;
        started.process = QuenorTest::startTool(QStringList { u"sync"_s, proxyUrl(), dir, u"--user"_s,
                                                    u"alice"_s, u"--watch"_s, u"--interval"_s, u"5"_s }
                + extra,
            m_radicale->password());
        return started;
    }

    static bool firstSyncDone(const QString &dir) { return QFile::exists(dir + u"/calendar/seed.ics"_s); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_work.isValid());
        if (!DavServerProcess::isInstalled(DavServerProcess::Radicale)) {
            if (inCi())
                QFAIL("Radicale is needed in CI");
            QSKIP("Radicale is not installed");
        }
        m_radicale = std::make_unique<DavServerProcess>(DavServerProcess::Radicale);
        QString whyNot;
        QVERIFY2(m_radicale->start(&whyNot), qPrintable(whyNot));
        QVERIFY(put(u"/alice/calendar/seed.ics"_s, icsEvent("seed", "Seed")));
        // The address book stays empty: an idle watch does not list it
        // again either.
        setFaults("[]");
        QVERIFY(startProxy());
    }

    void cleanupTestCase()
    {
        if (m_proxy)
            stopProxy();
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            qWarning("requests:\n%s", readFile(rulesPath() + u".log"_s).constData());
        setFaults("[]");
        QFile::remove(rulesPath() + u".log"_s);
    }

    // The options refused before anything is watched.
    void refusedOptions_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("message");
        QTest::newRow("interval below 5") << QStringList { u"--watch"_s, u"--interval"_s, u"4"_s }
                                          << u"--interval needs a whole number of seconds, at least 5"_s;
        QTest::newRow("interval no number") << QStringList { u"--watch"_s, u"--interval"_s, u"5m"_s }
                                            << u"--interval needs a whole number of seconds"_s;
        QTest::newRow("interval without watch")
            << QStringList { u"--interval"_s, u"60"_s } << u"--interval goes with --watch"_s;
        QTest::newRow("watch with dry run")
            << QStringList { u"--watch"_s, u"--dry-run"_s } << u"--watch and --dry-run exclude each other"_s;
    }

    void refusedOptions()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, message);
        const QString dir = m_work.filePath(u"refused-"_s + QString::fromLatin1(QTest::currentDataTag()));
        const ToolResult result
            = runTool(QStringList { u"sync"_s, proxyUrl(), dir, u"--user"_s, u"alice"_s } + options,
                m_radicale->password());
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
        QVERIFY(!QFile::exists(dir));
    }

    void changesBothWays()
    {
        const QString dir = m_work.filePath(u"both"_s);
        Watch w = watch(dir);
        auto guard = qScopeGuard([&w] {
            w.terminate();
        });
        QTRY_VERIFY_WITH_TIMEOUT(firstSyncDone(dir), 20000);
        // The first sync's line, then nothing while nothing changes.
        QTRY_VERIFY_WITH_TIMEOUT(w.stdoutText().contains("2 collections: 1 new"), 5000);
        const int linesAfterFirst = int(w.stdoutText().count('\n'));

        // A new file is on the server within 3 s.
        QVERIFY(writeFile(dir + u"/calendar/new.ics"_s, icsEvent("new", "Written here")));
        QTRY_VERIFY_WITH_TIMEOUT(onServer(u"/alice/calendar/new.ics"_s, "Written here"), 3000);

        // An editor's burst (a temporary file renamed over the item, again
        // and again) is one upload of the last version.
        const QString item = dir + u"/calendar/burst.ics"_s;
        for (int i = 1; i <= 5; ++i) {
            const QString temporary = dir + u"/calendar/.burst.ics.swp"_s;
            QVERIFY(writeFile(temporary, icsEvent("burst", "Version " + QByteArray::number(i))));
            QFile::remove(item);
            QVERIFY(QFile::rename(temporary, item));
            QTest::qWait(150);
        }
        QTRY_VERIFY_WITH_TIMEOUT(onServer(u"/alice/calendar/burst.ics"_s, "Version 5"), 3000);
        QTest::qWait(1500); // no second upload comes
        QCOMPARE(logged(u"^PUT /alice/calendar/burst\\.ics "_s), 1);
        QCOMPARE(logged(u"^PUT /alice/calendar/new\\.ics "_s), 1);

        // A change on the server is in the file within the interval and 3 s.
        QVERIFY(put(u"/alice/calendar/seed.ics"_s, icsEvent("seed", "Changed there")));
        QTRY_VERIFY_WITH_TIMEOUT(readFile(dir + u"/calendar/seed.ics"_s).contains("Changed there"), 8000);
        // One line per sync that changed something: the two uploads, the download.
        QTRY_VERIFY_WITH_TIMEOUT(w.stdoutText().count('\n') == linesAfterFirst + 3, 2000);
        QVERIFY2(w.stdoutText().contains("on the server 1 new"), w.out.constData());
        QVERIFY2(w.stdoutText().contains("2 collections: 0 new, 1 changed"), w.out.constData());

        // Idle: the events of its own download cost nothing; each interval one
        // request to the home set, and no line.
        QTest::qWait(1500);
        const int before = logged(u"."_s);
        const int homeSetBefore = logged(u"^PROPFIND /alice/ "_s);
        const int linesBefore = int(w.stdoutText().count('\n'));
        QTest::qWait(10600);
        const int idle = logged(u"."_s) - before;
        QVERIFY2(idle >= 1 && idle <= 3, qPrintable(QString::number(idle)));
        QCOMPARE(logged(u"^PROPFIND /alice/ "_s) - homeSetBefore, idle);
        QCOMPARE(int(w.stdoutText().count('\n')), linesBefore);

        guard.dismiss();
        qint64 took = 0;
        QCOMPARE(w.terminate(&took), 0);
        QVERIFY2(took < 5000, qPrintable(QString::number(took)));
        QVERIFY2(w.stderrText().isEmpty(), w.err.constData());
    }

    // SIGTERM while an upload waits for its answer: the upload ends, the
    // state is saved, exit 0 within 5 s; a plain sync then has nothing to do.
    void sigtermFinishesTheUpload()
    {
        const QString dir = m_work.filePath(u"stop"_s);
        Watch w = watch(dir);
        auto guard = qScopeGuard([&w] {
            w.terminate();
        });
        QTRY_VERIFY_WITH_TIMEOUT(w.stdoutText().contains("collections:"), 20000);
        setFaults(R"([{"method": "PUT", "hold": 2}])");
        QVERIFY(writeFile(dir + u"/calendar/stopped.ics"_s, icsEvent("stopped", "Sent while stopping")));
        // The server has it, the answer is on its way.
        QTRY_VERIFY_WITH_TIMEOUT(onServer(u"/alice/calendar/stopped.ics"_s, "Sent while stopping"), 5000);
        guard.dismiss();
        qint64 took = 0;
        QCOMPARE(w.terminate(&took), 0);
        QVERIFY2(took < 5000, qPrintable(QString::number(took)));
        QVERIFY2(w.out.contains("on the server 1 new"), w.out.constData());

        setFaults("[]");
        const ToolResult after
            = runTool({ u"sync"_s, proxyUrl(), dir, u"--user"_s, u"alice"_s }, m_radicale->password());
        QVERIFY2(after.exitCode == 0, qPrintable(after.all()));
        QVERIFY2(after.out.contains("2 collections: 0 new, 0 changed, 0 deleted, 0 skipped, 0 failed; on the "
                                    "server 0 new, 0 changed, 0 deleted; 0 conflicts"),
            after.out.constData());
        QCOMPARE(logged(u"^PUT /alice/calendar/stopped\\.ics "_s), 1);
    }

    // The server away: one line when it goes, whatever the attempts, one
    // when it is back, and the change made meanwhile goes then.
    void offlineAndBack()
    {
        const QString dir = m_work.filePath(u"offline"_s);
        Watch w = watch(dir, { u"-v"_s });
        auto guard = qScopeGuard([&w] {
            w.terminate();
        });
        QTRY_VERIFY_WITH_TIMEOUT(w.stdoutText().contains("collections:"), 20000);
        const quint16 port = m_proxyPort;
        stopProxy();
        QVERIFY(writeFile(dir + u"/calendar/offline.ics"_s, icsEvent("offline", "Made offline")));
        QTRY_VERIFY_WITH_TIMEOUT(w.stderrText().contains("offline since "), 5000);
        // A second attempt, 5 s later, says nothing more.
        const QRegularExpression failed(u"^PROPFIND \\S+ - "_s, QRegularExpression::MultilineOption);
        const qsizetype firstAttempt = w.stderrText().count("\nPROPFIND");
        QTRY_VERIFY_WITH_TIMEOUT(w.stderrText().count("\nPROPFIND") > firstAttempt, 8000);
        QVERIFY(startProxy(port));
        QTRY_VERIFY_WITH_TIMEOUT(onServer(u"/alice/calendar/offline.ics"_s, "Made offline"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(w.stderrText().contains("back online"), 3000);
        const QString said = QString::fromUtf8(w.stderrText());
        QVERIFY2(said.count(failed) >= 2, qPrintable(said));
        QCOMPARE(said.count(u"offline since "_s), 1);
        QCOMPARE(said.count(u"back online"_s), 1);
        QVERIFY2(said.indexOf(u"offline since "_s) < said.indexOf(u"back online"_s), qPrintable(said));
        guard.dismiss();
        QCOMPARE(w.terminate(), 0);
    }

    // The watch holds the folder's lock for its whole life.
    void secondSyncRefused()
    {
        const QString dir = m_work.filePath(u"locked"_s);
        Watch w = watch(dir);
        auto guard = qScopeGuard([&w] {
            w.terminate();
        });
        QTRY_VERIFY_WITH_TIMEOUT(w.stdoutText().contains("collections:"), 20000);
        const QStringList plain { u"sync"_s, proxyUrl(), dir, u"--user"_s, u"alice"_s };
        for (const QStringList &second : { plain, plain + QStringList { u"--watch"_s } }) {
            const ToolResult refused = runTool(second, m_radicale->password());
            QCOMPARE(refused.exitCode, 2);
            QVERIFY2(refused.err.contains("another quenor sync is already using"), refused.err.constData());
        }
        guard.dismiss();
        QCOMPARE(w.terminate(), 0);
        const ToolResult free = runTool(plain, m_radicale->password());
        QVERIFY2(free.exitCode == 0, qPrintable(free.all()));
    }

    // --watch --all: every account in one process, JSON lines naming them;
    // SIGHUP reads the config file again: an account added is watched, one
    // removed lets go of its folder.
    void allAccountsAndReload()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QVERIFY(QDir().mkpath(home.filePath(u"quenor"_s)));
        const QString config = home.filePath(u"quenor/config.ini"_s);
        const auto section = [this, &home](const QString &name) {
            return u"[%1]\nurl = %2\nuser = alice\ndir = %3\n\n"_s.arg(name, proxyUrl(), home.filePath(name));
        };
        QVERIFY(writeFile(config, (section(u"one"_s) + section(u"two"_s)).toUtf8()));
        QProcessEnvironment environment;
        environment.insert(u"XDG_CONFIG_HOME"_s, home.path());
        Watch w;
        w.process = QuenorTest::startTool(
            { u"sync"_s, u"--watch"_s, u"--all"_s, u"--json"_s, u"--interval"_s, u"5"_s },
            m_radicale->password(), environment);
        auto guard = qScopeGuard([&w] {
            w.terminate();
        });
        const auto accountsSaid = [&w] {
            QStringList accounts;
            for (const QByteArray &line : w.stdoutText().split('\n')) {
                if (line.isEmpty())
                    continue;
                const QJsonObject object = QJsonDocument::fromJson(line).object();
                if (object.isEmpty())
                    return QStringList { u"not JSON: "_s + QString::fromUtf8(line) };
                accounts.append(object.value(u"account"_s).toString());
            }
            accounts.sort();
            return accounts;
        };
        QTRY_COMPARE_WITH_TIMEOUT(accountsSaid(), QStringList({ u"one"_s, u"two"_s }), 20000);
        QVERIFY(firstSyncDone(home.filePath(u"one"_s)) && firstSyncDone(home.filePath(u"two"_s)));
        QVERIFY(writeFile(home.filePath(u"two/calendar/from-two.ics"_s), icsEvent("from-two", "From two")));
        QTRY_VERIFY_WITH_TIMEOUT(onServer(u"/alice/calendar/from-two.ics"_s, "From two"), 3000);

        QVERIFY(writeFile(config, (section(u"one"_s) + section(u"three"_s)).toUtf8()));
        w.signal(SIGHUP);
        QTRY_VERIFY_WITH_TIMEOUT(firstSyncDone(home.filePath(u"three"_s)), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(
            runTool({ u"sync"_s, proxyUrl(), home.filePath(u"two"_s), u"--user"_s, u"alice"_s },
                m_radicale->password())
                    .exitCode
                == 0,
            5000);
        guard.dismiss();
        QCOMPARE(w.terminate(), 0);
        QVERIFY2(accountsSaid().contains(u"three"_s), w.out.constData());
    }
};

QTEST_GUILESS_MAIN(TestToolWatch)
#include "tst_toolwatch.moc"
