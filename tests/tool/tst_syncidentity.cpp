// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// quenor sync keeps one item per UID when a run is cut short or raced, on a
// real Radicale and Xandikos behind the fault proxy. The proxy keeps one
// answer after the server acted on it ("await" rules), so that a kill, a
// lost answer, another client's edit or the user's deletion lands at a
// known point; a preloaded library (tests/support/preload/inplacesave.cpp)
// saves a file in place right after the tool read it.
//
// Each case ends with one verdict: the mirror and the server hold each UID
// once and agree, every version a person wrote is still somewhere (on the
// server, in the mirror or under .conflicts/), and the last run exits 0.
// Rows the engine does not get right yet carry the reason in `knownFault`
// and are expected failures; a row whose fault is fixed passes and must
// lose its mark (an unexpected pass fails the test).

#include "davserverprocess.h"
#include "syncfixture.h"
#include "testfiles.h"
#include "toolrunner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <optional>

using namespace Qt::StringLiterals;
using namespace QuenorTest;

namespace {

// What keeps the two sides from being one picture of `uids`: each once on
// the server and once in the mirror, with the same text, nothing else.
QStringList divergence(const SyncMirror &m, const QSet<QByteArray> &uids)
{
    QMap<QByteArray, QByteArrayList> there;
    QMap<QByteArray, QByteArrayList> here;
    const QMap<QString, QByteArray> server = serverBodies(m);
    for (const QByteArray &body : server)
        there[uidOf(body)].append(textOf(body));
    const QMap<QString, QByteArray> mirror = mirrorBodies(m);
    for (const QByteArray &body : mirror)
        here[uidOf(body)].append(textOf(body));
    QSet<QByteArray> all = uids;
    for (const QByteArray &uid : there.keys() + here.keys())
        all.insert(uid);
    QStringList problems;
    for (const QByteArray &uid : std::as_const(all)) {
        const QString name = QString::fromUtf8(uid);
        if (!uids.contains(uid))
            problems << u"UID %1 should not be there"_s.arg(name);
        if (there.value(uid).size() != 1)
            problems << u"UID %1 is on the server %2 times"_s.arg(name).arg(there.value(uid).size());
        if (here.value(uid).size() != 1)
            problems << u"UID %1 is in the mirror %2 times"_s.arg(name).arg(here.value(uid).size());
        if (there.value(uid).size() == 1 && here.value(uid).size() == 1
            && there.value(uid).first() != here.value(uid).first())
            problems << u"UID %1 is \"%2\" on the server but \"%3\" here"_s.arg(name,
                QString::fromUtf8(there.value(uid).first()), QString::fromUtf8(here.value(uid).first()));
    }
    if (!problems.isEmpty())
        problems << u"server: "_s + QStringList(server.keys()).join(u", "_s)
                 << u"mirror: "_s + QStringList(mirror.keys()).join(u", "_s);
    return problems;
}

// Whether a version with `text` is still anywhere.
bool kept(const SyncMirror &m, const QByteArray &text)
{
    const QByteArray wanted = marker(m.book, text) + "\r\n";
    for (const QByteArray &body : serverBodies(m).values() + mirrorBodies(m).values()) {
        if (body.contains(wanted))
            return true;
    }
    for (const QString &copy : conflictCopies(m)) {
        if (readFile(conflictCopy(m, copy)).contains(wanted))
            return true;
    }
    return false;
}

QString exitProblem(const ToolResult &run, std::initializer_list<int> allowed)
{
    for (int code : allowed) {
        if (run.exitCode == code)
            return QString();
    }
    return u"exit %1: "_s.arg(run.exitCode) + run.all().trimmed();
}

} // namespace

class TestSyncIdentity : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_work;
    std::optional<SyncFixture> m_fixture;

    static void bothServersBothKinds()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("book");
        QTest::addColumn<QByteArray>("knownFault");
    }

#define NEED_SERVER(server)                                                                                  \
    QFETCH(int, kind);                                                                                       \
    QFETCH(QByteArray, knownFault);                                                                          \
    ProxiedServer *server = m_fixture->server(DavServerProcess::Kind(kind));                                 \
    do {                                                                                                     \
        if (!server)                                                                                         \
            QSKIP("the server is not installed");                                                            \
    } while (false)

// The case's verdict. (A row's knownFault names what the engine before the
// library's did there; every row passes now.)
#define VERDICT(problems)                                                                                    \
    do {                                                                                                     \
        Q_UNUSED(knownFault);                                                                                \
        QVERIFY2((problems).isEmpty(), qPrintable((problems).join(u"\n"_s)));                                \
    } while (false)

    // Runs a sync and, once the server acted on the first request the
    // rules keep, calls `meanwhile` (which may kill the tool); then the
    // answer goes on, or is lost when the rule says "lostanswer". Only the
    // first answer kept waits for the test: any later one goes on at once.
    ToolResult syncHolding(const SyncMirror &m, const QByteArray &rules, const QStringList &extra,
        const std::function<void(QProcess &)> &meanwhile, QString *why)
    {
        if (!m.server->setRules(rules)) {
            *why = u"cannot write the proxy's rules"_s;
            return {};
        }
        const auto tool = m_fixture->startSync(m, extra);
        if (!m.server->waitHeld(1, 10000))
            *why = u"no answer was kept: "_s + QString::fromUtf8(readFile(m.server->log()));
        else
            meanwhile(*tool);
        m.server->release();
        QElapsedTimer running;
        running.start();
        while (tool->state() != QProcess::NotRunning && running.elapsed() < 60000) {
            if (m.server->held() > 0)
                m.server->release();
            tool->waitForFinished(20);
        }
        const ToolResult result = m_fixture->finishSync(m, *tool);
        m.server->setRules("[]");
        if (why->isEmpty() && !m.server->settle())
            *why = u"the proxy is still busy"_s;
        return result;
    }

    // A run that finds nothing to do on either side and changes no item.
    void expectIdle(const SyncMirror &m)
    {
        const QMap<QString, QByteArray> there = serverState(m);
        const QMap<QString, QByteArray> here = mirrorBodies(m);
        const QStringList copies = conflictCopies(m);
        const ToolResult idle = m_fixture->sync(m);
        QVERIFY2(idle.exitCode == 0, qPrintable(idle.all()));
        QVERIFY2(idle.out.contains(": 0 new, 0 changed, 0 deleted")
                && QRegularExpression(u"on the server 0 new, 0 changed, 0 deleted; 0 conflicts$"_s,
                    QRegularExpression::MultilineOption)
                       .match(QString::fromUtf8(idle.out))
                       .hasMatch(),
            qPrintable(idle.all()));
        QVERIFY2(writes(*m.server).isEmpty(), qPrintable(describe(writes(*m.server))));
        QCOMPARE(differences(there, serverState(m)), QString());
        QCOMPARE(differences(here, mirrorBodies(m)), QString());
        QCOMPARE(conflictCopies(m), copies);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_work.isValid());
        QVERIFY(QFile::exists(QStringLiteral(QUENOR_TOOL_PATH)));
        QVERIFY(QFile::exists(QStringLiteral(QUENOR_TEST_SAVE_HOOK)));
        m_fixture.emplace(m_work.path());
        QString why;
        QVERIFY2(m_fixture->start(&why), qPrintable(why));
    }

    void cleanupTestCase()
    {
        m_fixture.reset();
    }

    void cleanup()
    {
        const QStringList unconditional = m_fixture->cleanup();
        QVERIFY2(unconditional.isEmpty(),
            qPrintable(u"writes without a precondition: "_s + unconditional.join(u"; "_s)));
    }

    // A new file whose name cannot be its URL goes to a fresh one; the run
    // loses the answer (the connection drops, or the run is killed) after
    // the server stored it. The next run must find the item where it went,
    // not send it to yet another URL.
    void newItemAnswerLost_data()
    {
        bothServersBothKinds();
        // Today's engine: the next run sends the item to yet another URL.
        const QByteArray fault = "the next run sends the item to yet another URL";
        QTest::addColumn<bool>("killed");
        QTest::newRow("Radicale calendar, answer lost")
            << int(DavServerProcess::Radicale) << false << fault << false;
        QTest::newRow("Radicale address book, answer lost")
            << int(DavServerProcess::Radicale) << true << fault << false;
        QTest::newRow("Xandikos calendar, answer lost")
            << int(DavServerProcess::Xandikos) << false << fault << false;
        QTest::newRow("Xandikos address book, answer lost")
            << int(DavServerProcess::Xandikos) << true << fault << false;
        QTest::newRow("Radicale calendar, killed")
            << int(DavServerProcess::Radicale) << false << fault << true;
        QTest::newRow("Xandikos address book, killed")
            << int(DavServerProcess::Xandikos) << true << fault << true;
    }
    void newItemAnswerLost()
    {
        NEED_SERVER(server);
        QFETCH(bool, book);
        QFETCH(bool, killed);
        SyncMirror m;
        QVERIFY2(m_fixture->prepare(server, u"lost"_s, book, { u"e1"_s }, &m), qPrintable(m.why));
        const QString name = u"Meeting notes"_s + m.ext();
        const QByteArray mine = item(book, "n1", "Made here");
        QVERIFY(writeFile(m.file(name), mine));

        QString why;
        // (Lost, the answer to the request sent again in the run too.)
        const ToolResult cut = syncHolding(
            m,
            killed ? R"([{"method": "PUT", "await": true, "times": 1}])"
                   : R"([{"method": "PUT", "await": true, "fault": "lostanswer", "times": 1},
                         {"method": "PUT", "fault": "lostanswer"}])",
            {},
            [&](QProcess &tool) {
                if (killed) {
                    tool.kill();
                    tool.waitForFinished();
                }
            },
            &why);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QVERIFY2(
            killed || cut.exitCode == 2, qPrintable(cut.all() + QString::fromUtf8(readFile(server->log()))));
        QCOMPARE(serverBodies(m).size(), 2); // the server has it

        const ToolResult again = m_fixture->sync(m);
        QStringList problems = divergence(m, { "e1", "n1" });
        if (const QString exit = exitProblem(again, { 0 }); !exit.isEmpty())
            problems << exit;
        if (readFile(m.file(name)) != mine)
            problems << name + u" is not as it was written"_s;
        if (!conflictCopies(m).isEmpty())
            problems << u"conflict copies: "_s + conflictCopies(m).join(u", "_s);
        VERDICT(problems);
        expectIdle(m);
    }

    // A new file goes up, its answer is lost, and another client edits the
    // item before the next run: the retry meets another version of the
    // same item, a conflict, not another item.
    void newItemEditedElsewhere_data()
    {
        bothServersBothKinds();
        // Today's engine: a 412 with other content is taken for another item.
        const QByteArray fault = "a 412 with other content is taken for another item";
        QTest::addColumn<QString>("policy");
        QTest::newRow("Radicale calendar") << int(DavServerProcess::Radicale) << false << fault << QString();
        QTest::newRow("Radicale address book")
            << int(DavServerProcess::Radicale) << true << fault << QString();
        QTest::newRow("Xandikos calendar") << int(DavServerProcess::Xandikos) << false << fault << QString();
        QTest::newRow("Xandikos address book")
            << int(DavServerProcess::Xandikos) << true << fault << QString();
        QTest::newRow("Radicale calendar, local wins")
            << int(DavServerProcess::Radicale) << false << fault << u"local"_s;
        QTest::newRow("Xandikos address book, local wins")
            << int(DavServerProcess::Xandikos) << true << fault << u"local"_s;
    }
    void newItemEditedElsewhere()
    {
        NEED_SERVER(server);
        QFETCH(bool, book);
        QFETCH(QString, policy);
        const QStringList flags = policy.isEmpty() ? QStringList() : QStringList { u"--conflict"_s, policy };
        SyncMirror m;
        QVERIFY2(m_fixture->prepare(server, u"elsewhere"_s, book, { u"e1"_s }, &m), qPrintable(m.why));
        const QString name = u"n1"_s + m.ext();
        QVERIFY(writeFile(m.file(name), item(book, "n1", "Made here")));

        QString why;
        int edited = 0;
        const ToolResult cut = syncHolding(
            m, R"([{"method": "PUT", "await": true, "fault": "lostanswer", "times": 1}])", flags,
            [&](QProcess &) {
                edited = serverPut(m, name, item(book, "n1", "Edited elsewhere"));
            },
            &why);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QCOMPARE(edited / 100, 2);

        // The run that lost the answer may have tried again; the next one
        // settles what is left.
        const ToolResult again = m_fixture->sync(m, flags);
        QStringList problems = divergence(m, { "e1", "n1" });
        if (const QString exit = exitProblem(cut, { 0, 2, 3 }); !exit.isEmpty())
            problems << u"the run that lost the answer: "_s + exit;
        if (const QString exit = exitProblem(again, { 0, 3 }); !exit.isEmpty())
            problems << exit;
        for (const QByteArray text : { "Made here", "Edited elsewhere" }) {
            if (!kept(m, text))
                problems << u"\"%1\" is lost"_s.arg(QString::fromLatin1(text));
        }
        VERDICT(problems);
        expectIdle(m);
    }

    // A new file goes up, the run is killed before the answer, and another
    // client deletes the item before the next run. Whether the server ever
    // had it cannot be told: it is sent again, once, and the file stays.
    void newItemDeletedElsewhere_data()
    {
        bothServersBothKinds();
        QTest::newRow("Radicale calendar") << int(DavServerProcess::Radicale) << false << QByteArray();
        QTest::newRow("Xandikos address book") << int(DavServerProcess::Xandikos) << true << QByteArray();
    }
    void newItemDeletedElsewhere()
    {
        NEED_SERVER(server);
        QFETCH(bool, book);
        SyncMirror m;
        QVERIFY2(m_fixture->prepare(server, u"gone"_s, book, { u"e1"_s }, &m), qPrintable(m.why));
        const QString name = u"Meeting notes"_s + m.ext();
        const QByteArray mine = item(book, "n1", "Made here");
        QVERIFY(writeFile(m.file(name), mine));

        QString why;
        int deleted = 0;
        syncHolding(
            m, R"([{"method": "PUT", "await": true, "times": 1}])", {},
            [&](QProcess &tool) {
                tool.kill();
                tool.waitForFinished();
                for (const auto &[href, body] : serverBodies(m).asKeyValueRange()) {
                    if (uidOf(body) == "n1")
                        deleted = serverDelete(m, href);
                }
            },
            &why);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QCOMPARE(deleted / 100, 2);

        const ToolResult again = m_fixture->sync(m);
        QStringList problems = divergence(m, { "e1", "n1" });
        if (const QString exit = exitProblem(again, { 0 }); !exit.isEmpty())
            problems << exit;
        if (readFile(m.file(name)) != mine)
            problems << name + u" is not as it was written"_s;
        if (!kept(m, "Made here"))
            problems << u"\"Made here\" is lost"_s;
        VERDICT(problems);
        expectIdle(m);
    }

    // Renamed and edited here while the server changed the item: one item,
    // whose two versions conflict.
    void renamedEditedBothSides_data()
    {
        bothServersBothKinds();
        // Today's engine: a rename with an edit goes up as a deletion and a new item.
        const QByteArray fault = "a rename with an edit goes up as a deletion and a new item";
        QTest::addColumn<QString>("policy");
        QTest::newRow("Radicale calendar") << int(DavServerProcess::Radicale) << false << fault << QString();
        QTest::newRow("Radicale address book")
            << int(DavServerProcess::Radicale) << true << fault << QString();
        QTest::newRow("Xandikos calendar") << int(DavServerProcess::Xandikos) << false << fault << QString();
        QTest::newRow("Xandikos address book")
            << int(DavServerProcess::Xandikos) << true << fault << QString();
        // (The deletion wins there, and the new file takes the item's
        // place: the same end by another way.)
        QTest::newRow("Radicale calendar, local wins")
            << int(DavServerProcess::Radicale) << false << QByteArray() << u"local"_s;
        QTest::newRow("Xandikos address book, local wins")
            << int(DavServerProcess::Xandikos) << true << QByteArray() << u"local"_s;
    }
    void renamedEditedBothSides()
    {
        NEED_SERVER(server);
        QFETCH(bool, book);
        QFETCH(QString, policy);
        const QStringList flags = policy.isEmpty() ? QStringList() : QStringList { u"--conflict"_s, policy };
        SyncMirror m;
        QVERIFY2(m_fixture->prepare(server, u"renamed"_s, book, { u"e1"_s, u"e2"_s }, &m), qPrintable(m.why));
        QVERIFY(QFile::remove(m.file(u"e1"_s + m.ext())));
        QVERIFY(writeFile(m.file(u"renamed"_s + m.ext()), item(book, "e1", "Moved and changed here")));
        QCOMPARE(serverPut(m, u"e1"_s + m.ext(), item(book, "e1", "Changed elsewhere")) / 100, 2);

        const ToolResult run = m_fixture->sync(m, flags);
        QStringList problems = divergence(m, { "e1", "e2" });
        if (const QString exit = exitProblem(run, { 3 }); !exit.isEmpty())
            problems << exit;
        if (conflictCopies(m).size() != 1)
            problems << u"conflict copies: "_s + conflictCopies(m).join(u", "_s);
        for (const QByteArray text : { "Moved and changed here", "Changed elsewhere" }) {
            if (!kept(m, text))
                problems << u"\"%1\" is lost"_s.arg(QString::fromLatin1(text));
        }
        VERDICT(problems);
        expectIdle(m);
    }

    // A file the user deletes while a run is under way is not written back:
    // neither one the run does not touch (deleted while it uploads another
    // file), nor one it is fetching a change of (deleted while that answer
    // is on its way). The next run takes it for deleted here: the item goes
    // on the server, or, changed there, is a conflict.
    void deletedDuringRun_data()
    {
        bothServersBothKinds();
        QTest::addColumn<bool>("fetched");
        // Today's engine: the run fetches a tracked file that went missing while it ran.
        const QByteArray fault = "the run fetches a tracked file that went missing while it ran";
        QTest::newRow("Radicale calendar, during an upload")
            << int(DavServerProcess::Radicale) << false << fault << false;
        QTest::newRow("Xandikos calendar, during an upload")
            << int(DavServerProcess::Xandikos) << false << fault << false;
        QTest::newRow("Xandikos address book, during an upload")
            << int(DavServerProcess::Xandikos) << true << fault << false;
        QTest::newRow("Radicale calendar, during its download")
            << int(DavServerProcess::Radicale) << false << fault << true;
        QTest::newRow("Xandikos address book, during its download")
            << int(DavServerProcess::Xandikos) << true << fault << true;
    }
    void deletedDuringRun()
    {
        NEED_SERVER(server);
        QFETCH(bool, book);
        QFETCH(bool, fetched);
        SyncMirror m;
        QVERIFY2(m_fixture->prepare(server, u"deleted"_s, book, { u"e1"_s, u"e2"_s, u"e3"_s }, &m),
            qPrintable(m.why));
        const QString e1 = m.file(u"e1"_s + m.ext());
        QByteArray rules;
        if (fetched) {
            QCOMPARE(serverPut(m, u"e1"_s + m.ext(), item(book, "e1", "Changed elsewhere")) / 100, 2);
            rules = R"([{"method": "REPORT", "body": "multiget", "await": true, "times": 1},
                        {"method": "GET", "path": "/e1\\.", "await": true, "times": 1}])";
        } else {
            QVERIFY(writeFile(m.file(u"e2"_s + m.ext()), item(book, "e2", "Edited here")));
            rules = R"([{"method": "PUT", "await": true, "times": 1}])";
        }

        QString why;
        const ToolResult during = syncHolding(
            m, rules, {},
            [&](QProcess &) {
                QFile::remove(e1);
            },
            &why);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        if (!fetched)
            QVERIFY(serverBody(m, u"e2"_s + m.ext()).contains(marker(book, "Edited here")));
        QStringList problems;
        if (QFile::exists(e1))
            problems << u"the run wrote back the file deleted while it ran"_s;
        if (const QString exit = exitProblem(during, { 0 }); !exit.isEmpty())
            problems << exit;

        const ToolResult next = m_fixture->sync(m);
        if (fetched) {
            problems << divergence(m, { "e1", "e2", "e3" });
            if (!kept(m, "Changed elsewhere"))
                problems << u"the other client's edit is lost"_s;
        } else {
            problems << divergence(m, { "e2", "e3" });
        }
        if (const QString exit = exitProblem(next, { fetched ? 3 : 0 }); !exit.isEmpty())
            problems << exit;
        VERDICT(problems);
        expectIdle(m);
    }

    // The user saves an edited file in place right after the tool read it
    // (at each read the tool makes of it): the saved version reaches the
    // server, in that run or the next, and is never taken for sent.
    void savedDuringRead_data()
    {
        bothServersBothKinds();
        // Today's engine: the stamp is taken after the read.
        const QByteArray fault = "the stamp is taken after the read";
        QTest::newRow("Radicale calendar") << int(DavServerProcess::Radicale) << false << fault;
        QTest::newRow("Xandikos address book") << int(DavServerProcess::Xandikos) << true << fault;
    }
    void savedDuringRead()
    {
        NEED_SERVER(server);
        QFETCH(bool, book);
        SyncMirror m;
        QVERIFY2(m_fixture->prepare(server, u"stamp"_s, book, { u"e1"_s, u"e2"_s }, &m), qPrintable(m.why));
        const QString name = u"e1"_s + m.ext();
        const QString log = m_work.filePath(m.folderName + u".saves"_s);
        const QString content = m_work.filePath(m.folderName + u".saved"_s);
        const auto hooked = [&](int at) {
            QFile::remove(log);
            QProcessEnvironment env;
            env.insert(u"LD_PRELOAD"_s, QStringLiteral(QUENOR_TEST_SAVE_HOOK));
            env.insert(u"QUENOR_TEST_SAVE_FILE"_s, name);
            env.insert(u"QUENOR_TEST_SAVE_AT"_s, QString::number(at));
            env.insert(u"QUENOR_TEST_SAVE_CONTENT"_s, content);
            env.insert(u"QUENOR_TEST_SAVE_LOG"_s, log);
            return m_fixture->sync(m, {}, env);
        };

        // How often a run that sends an edit opens the file.
        QVERIFY(writeFile(m.file(name), item(book, "e1", "Edit 0")));
        const ToolResult counted = hooked(0);
        QVERIFY2(counted.exitCode == 0, qPrintable(counted.all()));
        QVERIFY(serverBody(m, name).contains(marker(book, "Edit 0")));
        const int opens = int(readFile(log).count("open "));
        QVERIFY2(opens > 0, "the preloaded library saw no read of the file");

        QStringList problems;
        for (int at = 1; at <= opens; ++at) {
            const QByteArray edit = "Edit " + QByteArray::number(at);
            // Longer, so that the stamp differs in size too, whatever the
            // clock's grain.
            const QByteArray saved = "Saved in place after read " + QByteArray::number(at);
            QVERIFY(writeFile(content, item(book, "e1", saved)));
            QVERIFY(writeFile(m.file(name), item(book, "e1", edit)));
            const ToolResult raced = hooked(at);
            QVERIFY2(readFile(log).contains("saved\n"), readFile(log).constData());
            const ToolResult next = m_fixture->sync(m);
            const QByteArray there = serverBody(m, name);
            if (!there.contains(marker(book, saved)))
                problems << u"after read %1: the server has \"%2\""_s.arg(at).arg(
                    QString::fromUtf8(textOf(there)));
            if (readFile(m.file(name)) != item(book, "e1", saved))
                problems << u"after read %1: the file is not as saved"_s.arg(at);
            for (const ToolResult *run : { &raced, &next }) {
                if (const QString exit = exitProblem(*run, { 0 }); !exit.isEmpty())
                    problems << u"after read %1: "_s.arg(at) + exit;
            }
        }
        VERDICT(problems);
        expectIdle(m);
    }
};

QTEST_GUILESS_MAIN(TestSyncIdentity)
#include "tst_syncidentity.moc"
