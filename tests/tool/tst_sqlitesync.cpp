// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The SQLite example (quenor-sqlite-sync) against Radicale behind the fault
// proxy, one database through a sequence of runs: the first fills it, an
// idle one asks nothing of any collection, the server's changes come down,
// rows changed with plain SQL go up, a conflict keeps both versions, a bad
// answer changes nothing, and a row saved while a run waits for the server
// is never overwritten. Each test builds on the database the one before left.

#include "davserverprocess.h"
#include "itemdata.h"
#include "testfiles.h"

#include <QDomDocument>
#include <QElapsedTimer>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>

using namespace Qt::StringLiterals;
using QuenorTest::DavServerProcess;
using QuenorTest::rawRequest;

namespace {

struct Run
{
    int exitCode = -1;
    QString output;
};

// A row of the items table.
struct Row
{
    QString collection;
    QByteArray etag;
    QByteArray data;
};

// A request as the proxy logged it: "METHOD PATH [KIND] -> STATUS ... im=X inm=Y ae=Z".
struct Logged
{
    QString method;
    QString path;
    QString ifMatch;
    QString ifNoneMatch;
    QString line;
};

const QList<QPair<QByteArray, QByteArray>> xmlType = { { "Content-Type", "application/xml; charset=utf-8" } };

} // namespace

class TestSqliteSync : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_work;
    std::unique_ptr<DavServerProcess> m_dav;
    std::unique_ptr<QProcess> m_proxy;
    quint16 m_proxyPort = 0;
    QSqlDatabase m_db;

    QString rules() const { return m_work.filePath(u"rules.json"_s); }
    QString database() const { return m_work.filePath(u"items.db"_s); }
    QString calendar() const { return m_dav->calendarUrl().path(); }
    QString contacts() const { return m_dav->addressBookUrl().path(); }

    QUrl item(const QString &path) const { return m_dav->url(path); }
    int put(const QString &path, const QByteArray &body)
    {
        const QByteArray type = path.endsWith(u".vcf"_s) ? "text/vcard" : "text/calendar";
        return rawRequest("PUT", item(path), body, { { "Content-Type", type } }).status;
    }

    // A run; `meanwhile` is called while it waits for its first held answer.
    Run sync(const std::function<void()> &meanwhile = {})
    {
        QFile::remove(rules() + u".log"_s);
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QUENOR_PASSWORD"_s, m_dav->password());
        process.setProcessEnvironment(env);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(QUENOR_SQLITE_SYNC_PATH),
            { u"http://127.0.0.1:%1/"_s.arg(m_proxyPort), database(), u"--user"_s, m_dav->user() });
        Run run;
        if (meanwhile) {
            QElapsedTimer waited;
            waited.start();
            while (rawRequest("GET", proxyControl(u"held"_s)).body != "1" && waited.elapsed() < 20000)
                QTest::qWait(10);
            meanwhile();
            rawRequest("GET", proxyControl(u"release"_s));
        }
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            run.output = u"did not finish"_s;
            return run;
        }
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.output = QString::fromUtf8(process.readAll());
        return run;
    }

    QUrl proxyControl(const QString &what) const
    {
        return QUrl(u"http://127.0.0.1:%1/.faultproxy/%2"_s.arg(m_proxyPort).arg(what));
    }

    QList<Logged> requests() const
    {
        QList<Logged> found;
        const QString log = QString::fromUtf8(QuenorTest::readFile(rules() + u".log"_s));
        for (const QString &line : log.split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList parts = line.split(u' ');
            found.append(
                { parts.value(0), parts.value(1), line.section(u" im="_s, 1).section(u" inm="_s, 0, 0),
                    line.section(u" inm="_s, 1).section(u" ae="_s, 0, 0), line });
        }
        return found;
    }

    // The requests of the last run to anything at or below `collection`.
    QStringList requestsTo(const QString &collection) const
    {
        QStringList found;
        for (const Logged &request : requests()) {
            if (request.path.startsWith(collection))
                found.append(request.line);
        }
        return found;
    }

    // What the server holds below `collection`: href path -> etag and body.
    QMap<QString, Row> serverItems(const QString &collection)
    {
        QMap<QString, Row> items;
        const QuenorTest::RawResponse answer = rawRequest("PROPFIND", item(collection),
            R"(<?xml version="1.0"?><d:propfind xmlns:d="DAV:"><d:prop><d:getetag/></d:prop></d:propfind>)",
            { { "Depth", "1" }, xmlType.first() });
        QDomDocument doc;
        if (answer.status != 207 || !doc.setContent(answer.body, true)) {
            items.insert(u"?"_s, { collection, QByteArray::number(answer.status), QByteArray() });
            return items;
        }
        const QDomNodeList responses = doc.elementsByTagNameNS(u"DAV:"_s, u"response"_s);
        for (int i = 0; i < responses.size(); ++i) {
            const QDomElement response = responses.at(i).toElement();
            const QString href
                = QUrl(response.elementsByTagNameNS(u"DAV:"_s, u"href"_s).at(0).toElement().text())
                      .path(QUrl::FullyEncoded);
            if (href == collection)
                continue;
            const QByteArray etag
                = response.elementsByTagNameNS(u"DAV:"_s, u"getetag"_s).at(0).toElement().text().toUtf8();
            items.insert(href, { collection, etag, rawRequest("GET", item(href)).body });
        }
        return items;
    }

    QMap<QString, Row> serverItems()
    {
        QMap<QString, Row> all = serverItems(calendar());
        all.insert(serverItems(contacts()));
        return all;
    }

    // The items table by href; rows not yet on the server under "new N".
    QMap<QString, Row> rows()
    {
        QMap<QString, Row> found;
        QSqlQuery query(u"SELECT id, collection, href, etag, data FROM items"_s, m_db);
        while (query.next()) {
            const QString href
                = query.value(2).isNull() ? u"new "_s + query.value(0).toString() : query.value(2).toString();
            found.insert(href,
                { query.value(1).toString(), query.value(3).toByteArray(), query.value(4).toByteArray() });
        }
        return found;
    }

    // Another program's plain SQL.
    bool sql(const QString &statement, const QVariantList &values = {})
    {
        QSqlQuery query(m_db);
        query.prepare(statement);
        for (const QVariant &value : values)
            query.addBindValue(value);
        if (query.exec())
            return true;
        qWarning("%s: %s", qPrintable(statement), qPrintable(query.lastError().text()));
        return false;
    }

    // An item's lines in order: Radicale reorders the properties of what it
    // is sent (the row keeps what was sent, with the etag of what the server
    // made of it), and a multiget's items come out of XML, whose parsers end
    // every line with LF, where a GET keeps the server's CRLF.
    static QByteArrayList lines(QByteArray data)
    {
        QByteArrayList sorted = data.replace("\r\n", "\n").split('\n');
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

    static QString describe(const QMap<QString, Row> &items)
    {
        QStringList lines;
        for (auto it = items.cbegin(); it != items.cend(); ++it)
            lines << it.key() + u' ' + QString::fromUtf8(it->etag) + u' ' + QString::number(it->data.size());
        return lines.join(u"; "_s);
    }

    // The database holds exactly what the server does, etags included.
    void expectMirrored()
    {
        const QMap<QString, Row> server = serverItems();
        const QMap<QString, Row> local = rows();
        QCOMPARE(local.keys(), server.keys());
        for (auto it = server.cbegin(); it != server.cend(); ++it) {
            const Row row = local.value(it.key());
            QVERIFY2(row.etag == it->etag && lines(row.data) == lines(it->data)
                    && row.collection == it->collection,
                qPrintable(it.key() + u": here "_s + QString::fromUtf8(row.etag + ' ' + row.data)
                    + u", there "_s + QString::fromUtf8(it->etag + ' ' + it->data)));
        }
    }

    // A run with nothing to do: exit 0 and no request to any collection.
    void expectIdle()
    {
        const QMap<QString, Row> before = rows();
        const Run idle = sync();
        QVERIFY2(idle.exitCode == 0, qPrintable(idle.output));
        const QStringList asked = requestsTo(calendar()) + requestsTo(contacts());
        QVERIFY2(asked.isEmpty(), qPrintable(asked.join(u"; "_s)));
        QVERIFY2(!requests().isEmpty(), "the proxy logged nothing");
        QCOMPARE(describe(rows()), describe(before));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_work.isValid());
        if (!DavServerProcess::isInstalled(DavServerProcess::Radicale)) {
            if (QuenorTest::inCi())
                QFAIL("Radicale is needed in CI");
            QSKIP("Radicale is not installed");
        }
        m_dav = std::make_unique<DavServerProcess>(DavServerProcess::Radicale);
        QString whyNot;
        QVERIFY2(m_dav->start(&whyNot), qPrintable(whyNot));
        QuenorTest::writeFile(rules(), "[]");
        m_proxy = std::make_unique<QProcess>();
        m_proxy->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proxy->start(u"python3"_s,
            { QStringLiteral(QUENOR_TEST_SUPPORT_DIR "/faultproxy.py"), QString::number(m_dav->port()),
                rules() });
        const QByteArray line
            = m_proxy->waitForReadyRead(10000) ? m_proxy->readLine().trimmed() : QByteArray();
        QVERIFY2(line.startsWith("PORT "), line.constData());
        m_proxyPort = quint16(line.mid(5).toUInt());
        m_db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"test"_s);
        QVERIFY2(m_db.isValid(), "the Qt SQLite driver is missing");
    }

    void cleanupTestCase()
    {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(u"test"_s);
        if (m_proxy) {
            m_proxy->kill();
            m_proxy->waitForFinished();
        }
    }

    void firstSyncFillsTheDatabase()
    {
        for (const char *uid : { "ev1", "ev2", "ev3" })
            QCOMPARE(put(calendar() + QLatin1StringView(uid) + u".ics"_s,
                         QuenorTest::icsEvent(uid, QByteArray("Event ") + uid)),
                201);
        for (const char *uid : { "c1", "c2" })
            QCOMPARE(put(contacts() + QLatin1StringView(uid) + u".vcf"_s,
                         QuenorTest::contact(uid, QByteArray("Person ") + uid)),
                201);
        const Run first = sync();
        QVERIFY2(first.exitCode == 0, qPrintable(first.output));
        // URLs are kept without the user's password. (Read before the test
        // opens the database: closing a file SQLite has open drops its locks.)
        const QByteArray file
            = QuenorTest::readFile(database()) + QuenorTest::readFile(database() + u"-wal"_s);
        QVERIFY(file.contains("/alice/calendar/ev1.ics"));
        QVERIFY(!file.contains(QByteArray(":" + m_dav->password().toUtf8() + "@")));
        m_db.setDatabaseName(database());
        QVERIFY(m_db.open());
        QCOMPARE(rows().size(), 5);
        expectMirrored();
    }

    void idleRunAsksNothingPerCollection() { expectIdle(); }

    void serverChangesComeDown()
    {
        QCOMPARE(put(calendar() + u"ev1.ics"_s, QuenorTest::icsEvent("ev1", "Moved on the server")), 201);
        QCOMPARE(put(calendar() + u"ev4.ics"_s, QuenorTest::icsEvent("ev4", "New on the server")), 201);
        QCOMPARE(rawRequest("DELETE", item(calendar() + u"ev2.ics"_s)).status, 200);
        const Run run = sync();
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        expectMirrored();
        // Only what changed came down, and the calendar was asked for its
        // changes only: no full listing, nothing of the address book.
        QVERIFY2(run.output.contains(
                     u"1 new, 1 changed, 1 deleted here; 0 new, 0 changed, 0 deleted on the server"_s),
            qPrintable(run.output));
        const QStringList untouched = requestsTo(contacts());
        QVERIFY2(untouched.isEmpty(), qPrintable(untouched.join(u"; "_s)));
        const QStringList asked = requestsTo(calendar());
        QVERIFY2(!asked.isEmpty(), "the calendar was not asked");
        for (const QString &request : asked) {
            QVERIFY2(!request.startsWith(u"PROPFIND"_s) && !request.contains(u"ev3.ics"_s),
                qPrintable(asked.join(u"; "_s)));
        }
    }

    void databaseChangesGoUp()
    {
        const QString ev1 = calendar() + u"ev1.ics"_s;
        const QString ev3 = calendar() + u"ev3.ics"_s;
        const QMap<QString, Row> before = rows();
        const QByteArray edited = QuenorTest::icsEvent("ev1", "Edited in the database");
        const QByteArray added = QuenorTest::icsEvent("ev5", "Added in the database");
        QVERIFY(sql(u"UPDATE items SET data = ? WHERE href = ?"_s, { edited, ev1 }));
        QVERIFY(sql(u"INSERT INTO items(collection, data) VALUES (?, ?)"_s, { calendar(), added }));
        QVERIFY(sql(u"DELETE FROM items WHERE href = ?"_s, { ev3 }));
        const Run run = sync();
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));

        const QMap<QString, Row> server = serverItems(calendar());
        QVERIFY2(
            server.value(ev1).data.contains("SUMMARY:Edited in the database"), qPrintable(describe(server)));
        QVERIFY2(!server.contains(ev3), qPrintable(describe(server)));
        QString addedHref;
        for (auto it = server.cbegin(); it != server.cend(); ++it) {
            if (it->data.contains("SUMMARY:Added in the database"))
                addedHref = it.key();
        }
        QVERIFY2(!addedHref.isEmpty(), qPrintable(describe(server)));
        // The new row learnt its href and etag; every row matches the server.
        expectMirrored();

        // Each write was conditional on what the database last saw.
        QStringList writes;
        for (const Logged &request : requests()) {
            if (request.method != "GET"_L1 && request.method != "PROPFIND"_L1
                && request.method != "REPORT"_L1)
                writes << request.method + u' ' + request.path + u" im=" + request.ifMatch + u" inm="
                        + request.ifNoneMatch;
        }
        writes.sort();
        QStringList expected { u"DELETE "_s + ev3 + u" im=" + QString::fromUtf8(before.value(ev3).etag)
                + u" inm=",
            u"PUT "_s + addedHref + u" im= inm=*",
            u"PUT "_s + ev1 + u" im=" + QString::fromUtf8(before.value(ev1).etag) + u" inm=" };
        expected.sort();
        QCOMPARE(writes, expected);

        // What went up is recorded: the next run only sees this run's own
        // changes listed (the collection's sync token moved with them), and
        // the one after it has nothing to do.
        const QMap<QString, Row> after = rows();
        const Run next = sync();
        QVERIFY2(next.exitCode == 0, qPrintable(next.output));
        for (const Logged &request : requests())
            QVERIFY2(request.line.contains(u" sync-collection "_s) || !request.path.startsWith(calendar()),
                qPrintable(request.line));
        QCOMPARE(describe(rows()), describe(after));
        expectIdle();
    }

    void conflictKeepsBoth()
    {
        const QString ev1 = calendar() + u"ev1.ics"_s;
        const QByteArray local = QuenorTest::icsEvent("ev1", "Changed here");
        QVERIFY(sql(u"UPDATE items SET data = ? WHERE href = ?"_s, { local, ev1 }));
        QCOMPARE(put(ev1, QuenorTest::icsEvent("ev1", "Changed there")) / 100, 2);
        const Run run = sync();
        // Both versions kept: exit status 3, not a failure.
        QVERIFY2(run.exitCode == 3, qPrintable(run.output));
        QVERIFY2(run.output.contains(u"conflict: "_s + ev1), qPrintable(run.output));

        // The server's version is in place, on both sides.
        QVERIFY(serverItems(calendar()).value(ev1).data.contains("SUMMARY:Changed there"));
        expectMirrored();
        // The database's version is kept as the conflict copy.
        QSqlQuery copies(u"SELECT collection, href, data FROM conflicts"_s, m_db);
        QVERIFY(copies.next());
        QCOMPARE(copies.value(0).toString(), calendar());
        QCOMPARE(copies.value(1).toString(), ev1);
        QCOMPARE(copies.value(2).toByteArray(), local);
        QVERIFY(!copies.next());

        expectIdle();
    }

    // A bad answer to the calendar's listing changes nothing; the next run
    // brings what it would have.
    void badAnswerChangesNothing_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("cut short") << u"truncate"_s;
        QTest::newRow("an HTML page") << u"html"_s;
        QTest::newRow("no answer") << u"lostanswer"_s;
    }

    void badAnswerChangesNothing()
    {
        QFETCH(QString, fault);
        const QString ev4 = calendar() + u"ev4.ics"_s;
        QCOMPARE(put(ev4, QuenorTest::icsEvent("ev4", "Before " + fault.toUtf8())) / 100, 2);
        const QMap<QString, Row> before = rows();
        QuenorTest::writeFile(rules(),
            R"([{"method": "REPORT", "path": "^/alice/calendar/", "fault": ")" + fault.toUtf8() + R"("}])");
        const Run run = sync();
        QuenorTest::writeFile(rules(), "[]");
        QVERIFY2(run.exitCode == 2, qPrintable(run.output));
        QCOMPARE(describe(rows()), describe(before));
        const Run again = sync();
        QVERIFY2(again.exitCode == 0, qPrintable(again.output));
        expectMirrored();
    }

    // A row another program changes while a run waits for the server is
    // never overwritten by the server's version: the run leaves it, and the
    // next one keeps both.
    void rowChangedDuringARunIsKept()
    {
        const QString ev4 = calendar() + u"ev4.ics"_s;
        const QByteArray local = QuenorTest::icsEvent("ev4", "Saved here during the run");
        QCOMPARE(put(ev4, QuenorTest::icsEvent("ev4", "Changed there before the run")) / 100, 2);
        QuenorTest::writeFile(
            rules(), R"([{"method": "REPORT", "path": "^/alice/calendar/", "await": true}])");
        const Run run = sync([&] {
            QVERIFY(sql(u"UPDATE items SET data = ? WHERE href = ?"_s, { local, ev4 }));
        });
        QuenorTest::writeFile(rules(), "[]");
        QVERIFY2(run.exitCode == 0 || run.exitCode == 2, qPrintable(run.output));
        QCOMPARE(rows().value(ev4).data, local);
        QVERIFY2(run.output.contains(u"left for the next run"_s), qPrintable(run.output));

        const Run next = sync();
        QVERIFY2(next.exitCode == 3, qPrintable(next.output));
        QVERIFY(rows().value(ev4).data.contains("SUMMARY:Changed there before the run"));
        QSqlQuery copy(m_db);
        copy.prepare(u"SELECT data FROM conflicts WHERE href = ?"_s);
        copy.addBindValue(ev4);
        QVERIFY(copy.exec() && copy.next());
        QCOMPARE(copy.value(0).toByteArray(), local);
        expectMirrored();
    }
};

QTEST_GUILESS_MAIN(TestSqliteSync)
#include "tst_sqlitesync.moc"
