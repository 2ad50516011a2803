// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// quenor sync against Radicale behind a proxy that gives it the limits of
// hosted servers: big queries refused (403 or 507 with
// DAV:number-of-matches-within-limits), answered with a 500 after a wait or
// not in time, multigets refused or answered in part without a word. Every
// first and later sync completes, and its mirror is byte for byte the one
// a run without limits makes.

#include "davserverprocess.h"
#include "itemdata.h"
#include "testfiles.h"
#include "toolrunner.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using QuenorTest::contact;
using QuenorTest::DavServerProcess;
using QuenorTest::icsEvent;
using QuenorTest::inCi;
using QuenorTest::readFile;
using QuenorTest::runTool;
using QuenorTest::ToolResult;
using QuenorTest::writeFile;

namespace {

constexpr int events = 600;
constexpr int contacts = 300;

// Every file below `dir`, by relative path, with its content.
QMap<QString, QByteArray> tree(const QString &dir)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(dir).relativeFilePath(path);
        // The state is the tool's own; the mirror is what khal and khard read.
        if (relative.startsWith(u".quenor"_s) || QFileInfo(path).fileName().startsWith(u'.'))
            continue;
        files.insert(relative, readFile(path));
    }
    return files;
}

} // namespace

class TestSyncLimits : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_work;
    std::unique_ptr<DavServerProcess> m_dav;
    QProcess m_proxy;
    quint16 m_port = 0;
    QString m_rules;
    int m_round = 0;

    QString url() const { return u"http://127.0.0.1:%1/alice/"_s.arg(m_port); }

    ToolResult sync(const QString &dir, const QStringList &extra = {})
    {
        return runTool(
            QStringList { u"sync"_s, url(), dir, u"--user"_s, u"alice"_s } + extra, m_dav->password());
    }

    void setRules(const QByteArray &json) { QVERIFY(writeFile(m_rules, json)); }

    // The proxy's log since the last call: one line per request. An answer
    // the client stopped waiting for is logged once the proxy is through
    // with it.
    QStringList takeLog()
    {
        QUrl inFlight(u"http://127.0.0.1/.faultproxy/in-flight"_s);
        inFlight.setPort(m_port);
        for (int i = 0; i < 100 && QuenorTest::rawRequest("GET", inFlight).body != "0"; ++i)
            QTest::qWait(50);
        const QString log = m_rules + u".log"_s;
        const QStringList lines = QString::fromUtf8(readFile(log)).split(u'\n', Qt::SkipEmptyParts);
        QFile::remove(log);
        return lines;
    }

    static int count(const QStringList &log, const QString &part)
    {
        int n = 0;
        for (const QString &line : log)
            n += line.contains(part);
        return n;
    }

    static QString figures(const QStringList &log)
    {
        return u"%1 requests: %2 PROPFIND, %3 calendar-query, %4 addressbook-query, %5 sync-collection, "
               "%6 multiget (%7 refused), %8 GET"_s.arg(log.size())
                   .arg(count(log, u"PROPFIND "_s))
                   .arg(count(log, u" calendar-query "_s))
                   .arg(count(log, u" addressbook-query "_s))
                   .arg(count(log, u" sync-collection "_s))
                   .arg(count(log, u"-multiget "_s))
                   .arg(count(log, u"-multiget -> 403"_s) + count(log, u"-multiget -> 507"_s)
                       + count(log, u"-multiget -> 500"_s))
                   .arg(count(log, u"GET "_s));
    }

    QString collectionDir(const QString &name) const
    {
        return m_dav->storageDir() + u"/collections/collection-root/alice/"_s + name;
    }

    // Twenty changes made on the server by another client: events and
    // contacts changed, new and deleted.
    void changeOnServer(int round)
    {
        const QByteArray tag = "round " + QByteArray::number(round);
        const QString calendar = m_dav->calendarUrl().path();
        const QString book = m_dav->addressBookUrl().path();
        const auto put = [this](const QString &path, const QByteArray &body, const QByteArray &type) {
            return QuenorTest::rawRequest("PUT", m_dav->url(path), body, { { "Content-Type", type } }).status;
        };
        for (int i = 0; i < 8; ++i) {
            const QByteArray n = QByteArray::number(round * 10 + i);
            QCOMPARE(put(calendar + u"e%1.ics"_s.arg(QString::fromLatin1(n)),
                         icsEvent("e" + n, "Event " + tag), "text/calendar")
                    / 100,
                2);
        }
        for (int i = 0; i < 4; ++i) {
            const QByteArray name = "new-" + QByteArray::number(round) + "-" + QByteArray::number(i);
            QCOMPARE(put(calendar + QString::fromLatin1(name) + u".ics"_s, icsEvent(name, "New " + tag),
                         "text/calendar")
                    / 100,
                2);
        }
        for (int i = 0; i < 2; ++i) {
            const QString path = calendar + u"e%1.ics"_s.arg(500 + round * 2 + i);
            QCOMPARE(QuenorTest::rawRequest("DELETE", m_dav->url(path)).status / 100, 2);
        }
        for (int i = 0; i < 4; ++i) {
            const QByteArray n = QByteArray::number(round * 10 + i);
            QCOMPARE(put(book + u"c%1.vcf"_s.arg(QString::fromLatin1(n)), contact("c" + n, "Person " + tag),
                         "text/vcard")
                    / 100,
                2);
        }
        for (int i = 0; i < 2; ++i) {
            const QByteArray name = "newc-" + QByteArray::number(round) + "-" + QByteArray::number(i);
            QCOMPARE(
                put(book + QString::fromLatin1(name) + u".vcf"_s, contact(name, "New " + tag), "text/vcard")
                    / 100,
                2);
        }
    }

    // Radicale reads every item of a changed collection for its sync token:
    // done here, so that a run with a short --timeout does not wait for it.
    void warmUp()
    {
        for (const QUrl &collection : { m_dav->calendarUrl(), m_dav->addressBookUrl() })
            QCOMPARE(
                QuenorTest::rawRequest("PROPFIND", collection,
                    R"(<?xml version="1.0"?><propfind xmlns="DAV:"><prop><sync-token/></prop></propfind>)",
                    { { "Depth", "0" }, { "Content-Type", "application/xml" } })
                    .status,
                207);
    }

    // The twenty changes of `round` show in the mirror `dir`.
    void verifyChanges(const QString &dir, int round)
    {
        const QByteArray tag = "round " + QByteArray::number(round);
        const QMap<QString, QByteArray> files = tree(dir);
        int seen = 0;
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            seen += it.value().contains(tag);
        QCOMPARE(seen, 18);
        for (int i = 0; i < 2; ++i)
            QVERIFY(!files.contains(u"calendar/e%1.ics"_s.arg(500 + round * 2 + i)));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_work.isValid());
        if (!DavServerProcess::isInstalled(DavServerProcess::Radicale)) {
            if (inCi())
                QFAIL("Radicale is needed in CI");
            QSKIP("Radicale is not installed");
        }
        m_dav = std::make_unique<DavServerProcess>(DavServerProcess::Radicale);
        QString whyNot;
        QVERIFY2(m_dav->start(&whyNot), qPrintable(whyNot));
        // Written into Radicale's folders: 900 PUTs would take longer than
        // the syncs, and Radicale takes files it finds there.
        QVERIFY(QDir(collectionDir(u"calendar"_s)).exists());
        for (int i = 0; i < events; ++i) {
            const QByteArray n = QByteArray::number(i);
            QVERIFY(writeFile(collectionDir(u"calendar/e%1.ics"_s.arg(i)), icsEvent("e" + n, "Event " + n)));
        }
        for (int i = 0; i < contacts; ++i) {
            const QByteArray n = QByteArray::number(i);
            QVERIFY(writeFile(collectionDir(u"contacts/c%1.vcf"_s.arg(i)), contact("c" + n, "Person " + n)));
        }
        m_rules = m_work.filePath(u"rules.json"_s);
        setRules("[]");
        m_proxy.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proxy.start(u"python3"_s,
            { QStringLiteral(QUENOR_TEST_SUPPORT_DIR "/faultproxy.py"), QString::number(m_dav->port()),
                m_rules });
        QVERIFY(m_proxy.waitForReadyRead(10000));
        const QByteArray line = m_proxy.readLine().trimmed();
        QVERIFY(line.startsWith("PORT "));
        m_port = quint16(line.mid(5).toUInt());

        // The mirror a server without limits gives.
        const ToolResult first = sync(m_work.filePath(u"plain"_s));
        QVERIFY2(first.exitCode == 0, qPrintable(first.all()));
        QCOMPARE(tree(m_work.filePath(u"plain"_s)).size(), events + contacts + 2);
        takeLog();
    }

    void cleanupTestCase()
    {
        m_proxy.kill();
        m_proxy.waitForFinished();
    }

    // A first sync and a later one after twenty changes, under each limit.
    void limits_data()
    {
        QTest::addColumn<QByteArray>("rules");
        QTest::addColumn<QStringList>("extra");
        // Queries, the etag listing among them, above 10 results; sync
        // reports too, so the later run's twenty changes are refused.
        const QByteArray queries = R"({"method": "REPORT", "kind": "-query$|sync-collection", "limit": 10, )";
        QTest::newRow("query 403") << "[" + queries + R"("fault": "toomany", "status": 403}])"
                                   << QStringList();
        QTest::newRow("query 507") << "[" + queries + R"("fault": "toomany", "status": 507}])"
                                   << QStringList();
        QTest::newRow("query 500 after a wait")
            << "[" + queries + R"("fault": "slowbig", "wait": 0.3}])" << QStringList();
        QTest::newRow("query timeout")
            << "[" + queries + R"("fault": "slowbig", "wait": 3}])" << QStringList { u"--timeout"_s, u"2"_s };
        // The multigets the listing leads to, above 30 items.
        const QByteArray refused = "[" + queries + R"("fault": "toomany"}, )";
        QTest::newRow("multiget 403")
            << refused + R"({"kind": "multiget", "fault": "toomany", "limit": 30, "status": 403}])"
            << QStringList();
        QTest::newRow("multiget 507")
            << refused + R"({"kind": "multiget", "fault": "toomany", "limit": 30, "status": 507}])"
            << QStringList();
        QTest::newRow("multiget 500 after a wait")
            << refused + R"({"kind": "multiget", "fault": "slowbig", "limit": 30, "wait": 0.2}])"
            << QStringList();
        QTest::newRow("multiget timeout")
            << refused + R"({"kind": "multiget", "fault": "slowbig", "limit": 100, "wait": 3}])"
            << QStringList { u"--timeout"_s, u"2"_s };
        QTest::newRow("multiget shortened")
            << refused + R"({"kind": "multiget", "fault": "shorten", "limit": 30}])" << QStringList();
    }

    void limits()
    {
        QFETCH(QByteArray, rules);
        QFETCH(QStringList, extra);
        const int round = ++m_round;
        const QString plain = m_work.filePath(u"plain"_s);
        const QString mirror = m_work.filePath(u"limits-%1"_s.arg(round));

        setRules(rules);
        takeLog();
        const ToolResult first = sync(mirror, extra + QStringList { u"--json"_s });
        const QStringList firstLog = takeLog();
        QVERIFY2(first.exitCode == 0, qPrintable(first.all() + u'\n' + firstLog.join(u'\n')));
        const QJsonObject report = QJsonDocument::fromJson(first.out).object();
        QCOMPARE(report.value(u"failed"_s).toInt(), 0);
        // All the server holds (the rows before changed it).
        QCOMPARE(report.value(u"new"_s).toInt(), tree(plain).size() - 2);
        QVERIFY2(tree(mirror) == tree(plain), "the mirror differs from the one without limits");
        // The limit was met, not passed by.
        QVERIFY2(
            count(firstLog, u" -> 403 "_s) + count(firstLog, u" -> 507 "_s) + count(firstLog, u" -> 500 "_s)
                    > 0
                || rules.contains("shorten"),
            qPrintable(firstLog.join(u'\n')));
        qInfo("%s, first sync: %s", QTest::currentDataTag(), qPrintable(figures(firstLog)));
        // Multigets that halve and keep the size that worked: no single
        // GETs, a few refusals per collection, not a few per batch.
        QCOMPARE(count(firstLog, u"GET "_s), 0);
        QVERIFY2(count(firstLog, u"-multiget -> 403"_s) + count(firstLog, u"-multiget -> 507"_s)
                    + count(firstLog, u"-multiget -> 500"_s)
                <= 6,
            qPrintable(figures(firstLog)));

        setRules("[]");
        changeOnServer(round);
        warmUp();
        setRules(rules);
        const ToolResult later = sync(mirror, extra);
        const QStringList laterLog = takeLog();
        QVERIFY2(later.exitCode == 0, qPrintable(later.all() + u'\n' + laterLog.join(u'\n')));
        qInfo("%s, later sync: %s", QTest::currentDataTag(), qPrintable(figures(laterLog)));
        QCOMPARE(count(laterLog, u"GET "_s), 0);
        setRules("[]");
        const ToolResult reference = sync(plain);
        QVERIFY2(reference.exitCode == 0, qPrintable(reference.all()));
        takeLog();
        verifyChanges(mirror, round);
        QVERIFY2(tree(mirror) == tree(plain), "the mirror differs from the one without limits");

        // Nothing left for the next run: it asks no collection again.
        setRules(rules);
        const ToolResult unchanged = sync(mirror, extra);
        const QStringList unchangedLog = takeLog();
        QVERIFY2(unchanged.exitCode == 0, qPrintable(unchanged.all()));
        QCOMPARE(count(unchangedLog, u"REPORT "_s), 0);
        setRules("[]");
    }

    // An item a multiget always leaves out, and that cannot be fetched
    // alone either: named, counted as failed, and never taken as deleted.
    void itemThatNeverComes()
    {
        const QString mirror = m_work.filePath(u"never"_s);
        const QByteArray rules = R"([{"method": "REPORT", "kind": "-query$", "limit": 10, "fault": "toomany"},
            {"kind": "multiget", "fault": "shorten", "drop": "/e7\\.ics$"},
            {"method": "GET", "path": "/e7\\.ics$", "fault": "status", "status": 500}])";
        setRules(rules);
        takeLog();
        const ToolResult first = sync(mirror, { u"--json"_s });
        const QStringList log = takeLog();
        QVERIFY2(first.exitCode == 2, qPrintable(first.all()));
        qInfo("%s", first.err.constData());
        QCOMPARE(QJsonDocument::fromJson(first.out).object().value(u"failed"_s).toInt(), 1);
        QCOMPARE(count(QString::fromUtf8(first.err).split(u'\n'), u"e7.ics"_s), 1);
        // Asked for again in smaller batches, then alone.
        QVERIFY2(count(log, u"GET /alice/calendar/e7.ics"_s) >= 1, qPrintable(log.join(u'\n')));
        QVERIFY2(count(log, u"calendar-multiget"_s) > 3, qPrintable(log.join(u'\n')));
        QVERIFY(!QFile::exists(mirror + u"/calendar/e7.ics"_s));
        QCOMPARE(tree(mirror).size(), tree(m_work.filePath(u"plain"_s)).size() - 1);

        // Once fetched, it changes on the server and again does not come:
        // the file here stays as it was.
        setRules("[]");
        QCOMPARE(sync(mirror).exitCode, 0);
        const QByteArray before = readFile(mirror + u"/calendar/e7.ics"_s);
        QVERIFY(!before.isEmpty());
        QCOMPARE(QuenorTest::rawRequest("PUT", m_dav->url(m_dav->calendarUrl().path() + u"e7.ics"_s),
                     icsEvent("e7", "Event 7 changed"), { { "Content-Type", "text/calendar" } })
                     .status
                / 100,
            2);
        setRules(R"([{"kind": "-query$|sync-collection", "limit": 0, "fault": "toomany"},
            {"kind": "multiget", "fault": "shorten", "drop": "/e7\\.ics$"},
            {"method": "GET", "path": "/e7\\.ics$", "fault": "status", "status": 500}])");
        const ToolResult later = sync(mirror);
        QVERIFY2(later.exitCode == 2, qPrintable(later.all()));
        QVERIFY(later.err.contains("e7.ics"));
        QCOMPARE(readFile(mirror + u"/calendar/e7.ics"_s), before);
        setRules("[]");
        QCOMPARE(sync(mirror).exitCode, 0);
        QVERIFY(readFile(mirror + u"/calendar/e7.ics"_s).contains("Event 7 changed"));
        takeLog();
    }

    // A collection whose listing fails after every fallback is a failed
    // one in the closing line and in --json, with its reason; the run
    // exits 2.
    void failedListing()
    {
        const QString mirror = m_work.filePath(u"failing"_s);
        setRules(R"([{"path": "^/alice/calendar/$", "method": "REPORT", "fault": "status", "status": 500},
            {"path": "^/alice/calendar/$", "depth": "1", "fault": "status", "status": 500}])");
        const ToolResult json = sync(mirror, { u"--json"_s });
        QVERIFY2(json.exitCode == 2, qPrintable(json.all()));
        const QJsonObject report = QJsonDocument::fromJson(json.out).object();
        QCOMPARE(report.value(u"failed"_s).toInt(), 1);
        const QJsonArray problems = report.value(u"problems"_s).toArray();
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.at(0).toString().contains(u"/alice/calendar/"_s)
                && problems.at(0).toString().contains(u"listing failed"_s),
            qPrintable(problems.at(0).toString()));
        QVERIFY(json.err.contains(problems.at(0).toString().toUtf8()));

        const ToolResult text = sync(mirror);
        QVERIFY2(text.exitCode == 2, qPrintable(text.all()));
        QVERIFY2(text.out.contains("2 collections: 0 new, 0 changed, 0 deleted, 0 skipped, 1 failed"),
            qPrintable(text.all()));
        setRules("[]");
        QCOMPARE(sync(mirror).exitCode, 0);
        takeLog();
    }

    // A version the server refused (a 4xx that is no conflict) is sent once;
    // later runs name it and exit 2 without sending it, until it changes.
    void refusedUpload_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("status");
        QTest::newRow("new file") << u"refused-new.ics"_s << 400;
        QTest::newRow("changed file") << u"e3.ics"_s << 403;
    }

    void refusedUpload()
    {
        QFETCH(QString, name);
        QFETCH(int, status);
        const QString mirror = m_work.filePath(u"refused-"_s + QString::fromLatin1(QTest::currentDataTag()));
        setRules("[]");
        QCOMPARE(sync(mirror).exitCode, 0);
        const QString file = mirror + u"/calendar/"_s + name;
        const QByteArray uid = name.section(u'.', 0, 0).toUtf8();
        QVERIFY(writeFile(file, icsEvent(uid, "Refused")));
        setRules(R"([{"method": "PUT", "path": "/alice/calendar/)" + name.toUtf8()
            + R"($", "fault": "status", "status": )" + QByteArray::number(status) + "}]");
        takeLog();
        const QString put = u"PUT /alice/calendar/"_s + name;
        for (int run = 0; run < 3; ++run) {
            const ToolResult refused = sync(mirror);
            const QStringList log = takeLog();
            QVERIFY2(refused.exitCode == 2, qPrintable(refused.all()));
            QCOMPARE(count(QString::fromUtf8(refused.err).split(u'\n'), name), 1);
            QCOMPARE(count(log, put), run == 0 ? 1 : 0);
        }
        // Changed, it goes up again.
        QVERIFY(writeFile(file, icsEvent(uid, "Fixed")));
        setRules("[]");
        const ToolResult fixed = sync(mirror);
        QVERIFY2(fixed.exitCode == 0, qPrintable(fixed.all()));
        QCOMPARE(count(takeLog(), put), 1);
        QVERIFY(QuenorTest::rawRequest("GET", m_dav->url(m_dav->calendarUrl().path() + name))
                    .body.contains("Fixed"));
        // Both mirrors as the server has them again.
        QCOMPARE(sync(m_work.filePath(u"plain"_s)).exitCode, 0);
        takeLog();
    }

    // Nothing found to sync: the error, and no closing line of no
    // collections before it.
    void failedDiscovery()
    {
        setRules(R"([{"method": "PROPFIND", "fault": "status", "status": 500}])");
        const ToolResult run = sync(m_work.filePath(u"undiscovered"_s));
        QVERIFY2(run.exitCode == 2, qPrintable(run.all()));
        QVERIFY2(!run.out.contains("collections:"), qPrintable(run.all()));
        QVERIFY2(run.err.contains("discovery failed"), qPrintable(run.all()));
        setRules("[]");
        takeLog();
    }
};

QTEST_GUILESS_MAIN(TestSyncLimits)
#include "tst_synclimits.moc"
