// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// How few requests quenor sync sends against Radicale and Xandikos, counted
// by a proxy in front of them: a first sync asks each collection once, an
// unchanged one asks no collection at all, later ones fetch only what
// changed; an expired sync token costs one listing; and the mirror holds
// what the server holds after every run.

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

#include <memory>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using QuenorTest::contact;
using QuenorTest::DavServerProcess;
using QuenorTest::icsEvent;
using QuenorTest::inCi;
using QuenorTest::readFile;
using QuenorTest::runTool;
using QuenorTest::snapshot;
using QuenorTest::ToolResult;
using QuenorTest::writeFile;

namespace {

// One line of the proxy's request log.
struct Request
{
    QString method;
    QString path;
    QString kind; // a REPORT's root element
    int connection = 0;
    QString depth;
    QString acceptEncoding;
};

// A server behind a counting proxy, with the items the test put there.
struct Server
{
    std::unique_ptr<DavServerProcess> dav;
    QProcess proxy;
    quint16 port = 0;
    QString rules;
    QString calendarPath;
    QString contactsPath;
    QSet<QString> items; // paths
    mutable int challenges = 0; // 401 answers in the last takeRequests()

    QString url() const { return u"http://127.0.0.1:%1/"_s.arg(port); }

    QList<Request> takeRequests() const
    {
        QList<Request> requests;
        const QString log = rules + u".log"_s;
        const QStringList lines = QString::fromUtf8(readFile(log)).split(u'\n', Qt::SkipEmptyParts);
        QFile::remove(log);
        challenges = 0;
        for (const QString &line : lines) {
            // Over plain http the credentials wait for the server's first
            // challenge: that 401 is the price of not sending them unasked.
            if (line.contains(u" -> 401 "_s)) {
                ++challenges;
                continue;
            }
            const QStringList parts = line.split(u' ');
            Request request;
            request.method = parts.value(0);
            request.path = parts.value(1);
            if (parts.value(2) != "->"_L1)
                request.kind = parts.value(2);
            for (const QString &part : parts) {
                if (part.startsWith(u"c="_s))
                    request.connection = part.mid(2).toInt();
                else if (part.startsWith(u"d="_s))
                    request.depth = part.mid(2);
            }
            request.acceptEncoding = line.section(u" ae="_s, 1);
            requests.append(request);
        }
        return requests;
    }

    bool put(const QString &path, const QByteArray &body)
    {
        const QByteArray type = path.endsWith(u".vcf"_s) ? "text/vcard" : "text/calendar";
        if (QuenorTest::rawRequest("PUT", dav->url(path), body, { { "Content-Type", type } }).status / 100
            != 2)
            return false;
        items.insert(path);
        return true;
    }

    bool remove(const QString &path)
    {
        items.remove(path);
        return QuenorTest::rawRequest("DELETE", dav->url(path)).status / 100 == 2;
    }
};

int count(const QList<Request> &requests, const QString &method, const QString &pathPart = {},
    const QString &kind = {})
{
    int n = 0;
    for (const Request &request : requests) {
        n += request.method == method && request.path.contains(pathPart)
            && (kind.isEmpty() || request.kind == kind);
    }
    return n;
}

QString describe(const QList<Request> &requests)
{
    QStringList lines;
    for (const Request &request : requests)
        lines << request.method + u' ' + request.path + u' ' + request.kind + u" c"_s
                + QString::number(request.connection);
    return lines.join(u"; "_s);
}

} // namespace

class TestSyncSpeed : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_work;
    Server m_radicale;
    Server m_xandikos;

    bool startBehindProxy(Server &server, DavServerProcess::Kind kind, const QString &name, QString *whyNot)
    {
        server.dav = std::make_unique<DavServerProcess>(kind);
        if (!server.dav->start(whyNot))
            return false;
        server.rules = m_work.filePath(name + u".json"_s);
        writeFile(server.rules, "[]");
        server.proxy.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.proxy.start(u"python3"_s,
            { QStringLiteral(QUENOR_TEST_DATA_DIR "/../support/faultproxy.py"),
                QString::number(server.dav->port()), server.rules });
        if (!server.proxy.waitForReadyRead(10000)) {
            *whyNot = u"the proxy did not start"_s;
            return false;
        }
        const QByteArray line = server.proxy.readLine().trimmed();
        server.port = quint16(line.mid(5).toUInt());
        server.calendarPath = server.dav->calendarUrl().path();
        server.contactsPath = server.dav->addressBookUrl().path();
        return line.startsWith("PORT ");
    }

    ToolResult sync(const Server &server, const QString &dir, const QStringList &extra = {})
    {
        QStringList args { u"sync"_s, server.url() + u"alice/"_s, dir };
        if (!server.dav->password().isEmpty())
            args << u"--user"_s << u"alice"_s;
        return runTool(args + extra, server.dav->password());
    }

    // The mirror holds exactly the server's items, byte for byte, in one
    // file each.
    void verifyMirror(const Server &server, const QString &mirror)
    {
        QMap<QString, QByteArray> expected; // folder/name -> body
        for (const QString &path : server.items) {
            const QString collection = path.section(u'/', -2, -2);
            const auto answer = QuenorTest::rawRequest("GET", server.dav->url(path));
            QCOMPARE(answer.status, 200);
            // A REPORT's XML carries line ends as LF unless the server
            // escapes the CR (XML 1.0, 2.11); GET sends them as stored.
            expected.insert(
                collection + u'/' + path.section(u'/', -1), QByteArray(answer.body).replace("\r\n", "\n"));
        }
        QMap<QString, QByteArray> found;
        QDirIterator it(mirror, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo info(it.next());
            if (info.fileName() == "displayname"_L1 || info.fileName() == "color"_L1)
                continue;
            found.insert(info.dir().dirName() + u'/' + info.fileName(),
                readFile(info.filePath()).replace("\r\n", "\n"));
        }
        QCOMPARE(found.keys(), expected.keys());
        for (auto i = expected.cbegin(); i != expected.cend(); ++i)
            QVERIFY2(found.value(i.key()) == i.value(),
                qPrintable(i.key() + u":\n"_s + QString::fromUtf8(found.value(i.key())) + u"\n---\n"_s
                    + QString::fromUtf8(i.value())));
    }

    // The collection's current sync token (RFC 6578, 4).
    static QByteArray syncToken(const Server &server, const QString &collection)
    {
        const auto answer = QuenorTest::rawRequest("PROPFIND", server.dav->url(collection),
            R"(<?xml version="1.0"?><propfind xmlns="DAV:"><prop><sync-token/></prop></propfind>)",
            { { "Depth", "0" }, { "Content-Type", "application/xml" } });
        const qsizetype tag = answer.body.indexOf("sync-token");
        const qsizetype start = answer.body.indexOf('>', tag) + 1;
        const qsizetype end = answer.body.indexOf('<', start);
        return tag < 0 ? QByteArray() : answer.body.mid(start, end - start).trimmed();
    }

    void seed(Server &server, int events, int contacts)
    {
        for (int i = 0; i < events; ++i) {
            const QByteArray n = QByteArray::number(i);
            QVERIFY(server.put(server.calendarPath + u"e%1.ics"_s.arg(i), icsEvent("e" + n, "Event " + n)));
        }
        for (int i = 0; i < contacts; ++i) {
            const QByteArray n = QByteArray::number(i);
            QVERIFY(server.put(server.contactsPath + u"c%1.vcf"_s.arg(i), contact("c" + n, "Person " + n)));
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_work.isValid());
        QString whyNot;
        if (DavServerProcess::isInstalled(DavServerProcess::Radicale)) {
            QVERIFY2(startBehindProxy(m_radicale, DavServerProcess::Radicale, u"radicale"_s, &whyNot),
                qPrintable(whyNot));
            seed(m_radicale, 6, 4);
        } else if (inCi()) {
            QFAIL("Radicale is needed in CI");
        }
        if (DavServerProcess::isInstalled(DavServerProcess::Xandikos)) {
            QVERIFY2(startBehindProxy(m_xandikos, DavServerProcess::Xandikos, u"xandikos"_s, &whyNot),
                qPrintable(whyNot));
            seed(m_xandikos, 4, 3);
        } else if (inCi()) {
            QFAIL("Xandikos is needed in CI");
        }
    }

    void cleanupTestCase()
    {
        for (Server *server : { &m_radicale, &m_xandikos }) {
            server->proxy.kill();
            server->proxy.waitForFinished();
        }
    }

    // First sync, unchanged sync, two changes and a deletion, an expired
    // token: what each run sends, and the mirror after each.
    void requestCounts_data()
    {
        QTest::addColumn<bool>("xandikos");
        QTest::newRow("Radicale") << false;
        QTest::newRow("Xandikos") << true;
    }

    void requestCounts()
    {
        QFETCH(bool, xandikos);
        Server &server = xandikos ? m_xandikos : m_radicale;
        if (!server.dav)
            QSKIP("the server is not installed");
        const QString mirror = m_work.filePath(QString::fromLatin1(QTest::currentDataTag()));
        const QString calendar = server.calendarPath;
        const QString contacts = server.contactsPath;
        server.takeRequests();

        // First: after discovery one query per collection, nothing else.
        const ToolResult first = sync(server, mirror, { u"--json"_s });
        QVERIFY2(first.exitCode == 0, qPrintable(first.all()));
        QList<Request> sent = server.takeRequests();
        QCOMPARE(count(sent, u"REPORT"_s, calendar, u"calendar-query"_s), 1);
        QCOMPARE(count(sent, u"REPORT"_s, contacts, u"addressbook-query"_s), 1);
        QVERIFY2(count(sent, u"REPORT"_s) == 2, qPrintable(describe(sent)));
        QCOMPARE(count(sent, u"GET"_s), 0);
        QCOMPARE(count(sent, u"PROPFIND"_s, calendar) + count(sent, u"PROPFIND"_s, contacts), 0);
        // Kept-alive connections, far fewer than requests, all asking for
        // compression.
        QSet<int> connections;
        for (const Request &request : std::as_const(sent)) {
            connections.insert(request.connection);
            QVERIFY2(request.acceptEncoding.contains(u"gzip"_s), qPrintable(request.acceptEncoding));
        }
        QVERIFY2(connections.size() <= 4 && connections.size() < sent.size(), qPrintable(describe(sent)));
        const QJsonObject report = QJsonDocument::fromJson(first.out).object();
        QCOMPARE(report.value(u"requests"_s).toInt(), sent.size() + server.challenges);
        for (const QJsonValue &value : report.value(u"collections"_s).toArray()) {
            QCOMPARE(value.toObject().value(u"requests"_s).toInt(), 1);
            QVERIFY(value.toObject().value(u"bytesReceived"_s).toDouble() > 0);
        }
        verifyMirror(server, mirror);
        const int discovery = int(sent.size()) - 2;
        // One listing per home set: Radicale's one serves both protocols.
        const int homeSets = xandikos ? 2 : 1;
        int listings = 0;
        for (const Request &request : std::as_const(sent))
            listings += request.method == "PROPFIND"_L1 && request.depth == "1"_L1;
        QVERIFY2(listings == homeSets, qPrintable(describe(sent)));
        // One principal lookup for both protocols (the URL is the
        // principal), and so at most one challenge.
        QVERIFY2(discovery == 1 + homeSets && count(sent, u"PROPFIND"_s, u"/alice/"_s) == discovery,
            qPrintable(describe(sent)));
        QVERIFY2(server.challenges <= 1, qPrintable(describe(sent)));

        // Unchanged: one PROPFIND per home set (Radicale has one for both
        // protocols, Xandikos one each), nothing per collection. The first
        // of them learns the sync tokens; after it the state file is not
        // written again.
        const auto stateFile = [&mirror] {
            QList<ino_t> inodes;
            QStringList files { mirror + u"/.quenor-sync"_s };
            const QDir collections(mirror + u"/.quenor-sync.d"_s);
            for (const QString &name : collections.entryList(QDir::Files | QDir::Hidden))
                files.append(collections.filePath(name));
            for (const QString &file : std::as_const(files)) {
                struct stat info = {};
                ::stat(QFile::encodeName(file).constData(), &info);
                inodes.append(info.st_ino);
            }
            return inodes;
        };
        const ToolResult unchanged = sync(server, mirror);
        QVERIFY2(unchanged.exitCode == 0, qPrintable(unchanged.all()));
        const auto written = stateFile();
        QCOMPARE(sync(server, mirror).exitCode, 0);
        QCOMPARE(stateFile(), written);
        server.takeRequests();
        QCOMPARE(sync(server, mirror).exitCode, 0);
        QVERIFY(unchanged.out.contains(": 0 new, 0 changed, 0 deleted"));
        sent = server.takeRequests();
        QVERIFY2(
            sent.size() == homeSets && count(sent, u"PROPFIND"_s) == homeSets, qPrintable(describe(sent)));
        // The state knows that the server asked for the password: it goes
        // with the first request, no 401 first.
        QCOMPARE(server.challenges, 0);
        QCOMPARE(count(sent, u"PROPFIND"_s, calendar) + count(sent, u"PROPFIND"_s, contacts), 0);

        // --rediscover, and a home set that fails, cost the whole discovery
        // again, and nothing more.
        const ToolResult rediscovered = sync(server, mirror, { u"--rediscover"_s });
        QVERIFY2(rediscovered.exitCode == 0, qPrintable(rediscovered.all()));
        sent = server.takeRequests();
        QVERIFY2(sent.size() == discovery && count(sent, u"REPORT"_s) == 0, qPrintable(describe(sent)));
        const QString homeSet = xandikos ? u"/alice/calendars/"_s : u"/alice/"_s;
        QVERIFY(writeFile(server.rules,
            "[{\"method\": \"PROPFIND\", \"path\": \"^" + homeSet.toUtf8()
                + "$\", \"fault\": \"status503\", \"times\": 1}]"));
        const ToolResult moved = sync(server, mirror);
        QVERIFY(writeFile(server.rules, "[]"));
        QVERIFY2(moved.exitCode == 0, qPrintable(moved.all()));
        sent = server.takeRequests();
        QVERIFY2(count(sent, u"REPORT"_s) == 0 && sent.size() <= discovery + 2, qPrintable(describe(sent)));
        verifyMirror(server, mirror);

        // Two changed, one deleted: one report for each collection that
        // changed, and nothing fetched on its own.
        QVERIFY(server.put(calendar + u"e1.ics"_s, icsEvent("e1", "Event 1 moved")));
        QVERIFY(server.put(contacts + u"c2.vcf"_s, contact("c2", "Person 2 renamed")));
        QVERIFY(server.remove(calendar + u"e3.ics"_s));
        const ToolResult changed = sync(server, mirror);
        QVERIFY2(changed.exitCode == 0, qPrintable(changed.all()));
        QVERIFY2(changed.out.contains(": 0 new, 2 changed, 1 deleted"), changed.out.constData());
        sent = server.takeRequests();
        QCOMPARE(count(sent, u"REPORT"_s, calendar, u"sync-collection"_s), 1);
        QCOMPARE(count(sent, u"REPORT"_s, contacts, u"sync-collection"_s), 1);
        // Xandikos leaves the data out of the report: one multiget each.
        const int multigets = count(sent, u"REPORT"_s, calendar, u"calendar-multiget"_s)
            + count(sent, u"REPORT"_s, contacts, u"addressbook-multiget"_s);
        QVERIFY2(count(sent, u"REPORT"_s) == 2 + multigets && multigets <= 2, qPrintable(describe(sent)));
        QCOMPARE(count(sent, u"GET"_s), 0);
        verifyMirror(server, mirror);

        // An expired token: one listing instead, and the next run is quiet.
        // Each collection keeps its token in a file of its own; the state
        // keeps it as a QDataStream string (UTF-16): change its last
        // character to one the server never handed out.
        const QDir states(mirror + u"/.quenor-sync.d"_s);
        for (const QString &collection : { calendar, contacts }) {
            const QByteArray token = syncToken(server, collection);
            QVERIFY2(!token.isEmpty(), qPrintable(collection));
            QByteArray wide;
            for (const char c : token)
                wide += QByteArray(1, '\0') + c;
            bool found = false;
            for (const QString &name : states.entryList(QDir::Files)) {
                QByteArray state = readFile(states.filePath(name));
                if (!state.contains(wide))
                    continue;
                found = true;
                // (Xandikos uses the same value as CTag.)
                for (qsizetype at = state.indexOf(wide); at >= 0; at = state.indexOf(wide, at + 1))
                    state[at + wide.size() - 1] = token.endsWith('x') ? 'y' : 'x';
                QVERIFY(writeFile(states.filePath(name), state));
            }
            QVERIFY2(found, token.constData());
        }
        QVERIFY(server.put(calendar + u"e2.ics"_s, icsEvent("e2", "Event 2 moved")));
        const ToolResult expired = sync(server, mirror);
        QVERIFY2(expired.exitCode == 0, qPrintable(expired.all()));
        QVERIFY2(expired.out.contains(": 0 new, 1 changed, 0 deleted"), expired.out.constData());
        sent = server.takeRequests();
        QCOMPARE(count(sent, u"REPORT"_s, calendar, u"sync-collection"_s), 1);
        QCOMPARE(count(sent, u"REPORT"_s, contacts, u"sync-collection"_s), 1);
        QVERIFY2(count(sent, u"REPORT"_s, {}, u"calendar-multiget"_s) == 1, qPrintable(describe(sent)));
        QCOMPARE(count(sent, u"REPORT"_s, {}, u"addressbook-multiget"_s), 0);
        verifyMirror(server, mirror);
        const ToolResult settled = sync(server, mirror);
        QVERIFY2(settled.exitCode == 0, qPrintable(settled.all()));
        sent = server.takeRequests();
        QVERIFY2(count(sent, u"REPORT"_s) == 0, qPrintable(describe(sent)));
        verifyMirror(server, mirror);
    }

    // A query cut off midway: the temporary files of what arrived go, the
    // mirror and its state stay byte for byte, the exit status is 2; the
    // next run fetches it all.
    void cutOffQuery()
    {
        Server &server = m_radicale;
        if (!server.dav)
            QSKIP("Radicale is not installed");
        const QString mirror = m_work.filePath(u"cutoff"_s);
        // Twice: the second run learns the sync tokens, so that a run cut
        // off later has nothing left to learn.
        QVERIFY2(sync(server, mirror).exitCode == 0, "first sync");
        QVERIFY2(sync(server, mirror).exitCode == 0, "second sync");
        const QString path = u"/alice/work/"_s;
        QCOMPARE(QuenorTest::rawRequest("MKCALENDAR", server.dav->url(path)).status, 201);
        for (int i = 0; i < 40; ++i) {
            QVERIFY(server.put(path + u"w%1.ics"_s.arg(i),
                icsEvent("w" + QByteArray::number(i), "Work " + QByteArray(200, 'w'))));
        }
        const auto before = snapshot(mirror);
        for (const char *fault : { "truncate", "dropconnection" }) {
            const QByteArray rule = "[{\"method\": \"REPORT\", \"path\": \"^/alice/work/\", \"fault\": \""
                + QByteArray(fault) + "\"}]";
            QVERIFY(writeFile(server.rules, rule));
            const ToolResult cut = sync(server, mirror);
            QVERIFY2(cut.exitCode == 2, qPrintable(cut.all()));
            QVERIFY2(
                cut.err.contains("work (http") && cut.err.contains("nothing changed"), cut.err.constData());
            const auto after = snapshot(mirror);
            QCOMPARE(after.keys(), before.keys());
            QVERIFY(after == before);
        }
        QVERIFY(writeFile(server.rules, "[]"));
        const ToolResult clean = sync(server, mirror);
        QVERIFY2(clean.exitCode == 0, qPrintable(clean.all()));
        QVERIFY2(clean.out.contains(": 40 new, 0 changed"), clean.out.constData());
        verifyMirror(server, mirror);
        for (int i = 0; i < 40; ++i)
            QVERIFY(server.remove(path + u"w%1.ics"_s.arg(i)));
        QCOMPARE(QuenorTest::rawRequest("DELETE", server.dav->url(path)).status / 100, 2);
    }

    // A change before the second run, when the first kept only the CTags: a
    // sync-collection listing from no token, which brings one, and a
    // multiget of what changed; the next run asks nothing per collection.
    void changeBeforeTokens_data() { requestCounts_data(); }

    void changeBeforeTokens()
    {
        QFETCH(bool, xandikos);
        Server &server = xandikos ? m_xandikos : m_radicale;
        if (!server.dav)
            QSKIP("the server is not installed");
        const QString mirror = m_work.filePath(u"early-"_s + QString::fromLatin1(QTest::currentDataTag()));
        const QString calendar = server.calendarPath;
        QVERIFY2(sync(server, mirror).exitCode == 0, "first sync");
        QVERIFY(server.put(calendar + u"e0.ics"_s, icsEvent("e0", "Event 0 early")));
        server.takeRequests();

        const ToolResult changed = sync(server, mirror);
        QVERIFY2(changed.exitCode == 0, qPrintable(changed.all()));
        QVERIFY2(changed.out.contains(": 0 new, 1 changed, 0 deleted"), changed.out.constData());
        QList<Request> sent = server.takeRequests();
        QCOMPARE(count(sent, u"REPORT"_s, calendar, u"sync-collection"_s), 1);
        QCOMPARE(count(sent, u"REPORT"_s, calendar, u"calendar-multiget"_s), 1);
        QVERIFY2(count(sent, u"REPORT"_s) == 2, qPrintable(describe(sent)));
        verifyMirror(server, mirror);

        const ToolResult quiet = sync(server, mirror);
        QVERIFY2(quiet.exitCode == 0, qPrintable(quiet.all()));
        sent = server.takeRequests();
        QVERIFY2(count(sent, u"REPORT"_s) == 0, qPrintable(describe(sent)));
    }
};

QTEST_GUILESS_MAIN(TestSyncSpeed)
#include "tst_syncspeed.moc"
