// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// quenor sync against Radicale behind a proxy that spoils answers: whatever
// goes wrong, the mirror's files and state stay as they were and the exit
// status says so.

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
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using QuenorTest::contact;
using QuenorTest::DavServerProcess;
using QuenorTest::differences;
using QuenorTest::icsEvent;
using QuenorTest::inCi;
using QuenorTest::readFile;
using QuenorTest::runTool;
using QuenorTest::snapshot;
using QuenorTest::ToolResult;
using QuenorTest::writeFile;

class TestSyncSafety : public QObject
{
    Q_OBJECT

private:
    // Null until initTestCase has found the server installed, so nothing may call put(), remove()
    // or sync() before that.
    std::unique_ptr<DavServerProcess> m_radicale;
    QProcess m_proxy;
    // Holds the rules file, the mirrors and the output of the full-disk script; QTemporaryDir
    // deletes it all when the test object goes.
    QTemporaryDir m_work;
    // Zero until initTestCase has read the port from the proxy's first output line; proxyUrl() is
    // of no use before.
    quint16 m_proxyPort = 0;

    // The proxy gets this path once, on its command line, and setFaults() writes to the same path
    // later, so it must not change during a run.
    QString rulesPath() const { return m_work.filePath(u"rules.json"_s); }

    // Replaces the whole rule list; "[]" means no faults. The rules stay in force until the next
    // call, also across tests, so a test has to set what it needs before its first sync. A failed
    // QVERIFY here returns only from this helper: the test is marked failed, but its caller runs
    // on.
    void setFaults(const QByteArray &json) { QVERIFY(writeFile(rulesPath(), json)); }

    // The server's root, not a collection: the tool has to find the home sets and collections
    // itself, which is what the discovery faults rely on.
    QString proxyUrl() const { return u"http://127.0.0.1:%1/"_s.arg(m_proxyPort); }

    // Goes straight to the server, so it works whatever faults are set. Any 2xx status counts as
    // success, since creating and overwriting may answer differently: 201 / 100 and 204 / 100 are
    // both 2, while 412 / 100 is 4. Address book items must pass "text/vcard", because the default
    // type is for calendars.
    bool put(const QString &path, const QByteArray &body, const QByteArray &type = "text/calendar")
    {
        return QuenorTest::rawRequest("PUT", m_radicale->url(path), body, { { "Content-Type", type } }).status
            / 100
            == 2;
    }

    // Returns the bare status so that callers can insist on 200, or ignore it where the item may
    // not be there.
    int remove(const QString &path) { return QuenorTest::rawRequest("DELETE", m_radicale->url(path)).status; }

    // Runs the tool through the proxy as alice. The password is handed to runTool apart from the
    // argument list, and extra options come after the fixed ones.
    ToolResult sync(const QString &dir, const QStringList &extra = {})
    {
        return runTool(QStringList { u"sync"_s, proxyUrl(), dir, u"--user"_s, u"alice"_s } + extra,
            m_radicale->password());
    }

    // A new mirror of what the server holds now, synced without faults;
    // twice, so that its state holds what a run that finds nothing new
    // learns too (the sync tokens), and a faulty run has nothing to learn.
    QString freshMirror(const QString &name)
    {
        // A test that failed early may have left its faults in force, and they would spoil this
        // mirror too.
        setFaults("[]");
        const QString dir = m_work.filePath(name);
        for (int run = 0; run < 2; ++run) {
            const ToolResult result = sync(dir);
            if (result.exitCode != 0) {
                qWarning("%s", qPrintable(result.all()));
                // QVERIFY ends in a plain return, which does not fit a function with a result. A
                // failure therefore comes back as a null string, and callers must check isEmpty()
                // before they use the path.
                return QString();
            }
        }
        return dir;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_work.isValid());
        // Without the server there is nothing to test. A developer's machine skips the whole
        // class, but in CI a silent skip would look like a pass, so there it fails.
        if (!DavServerProcess::isInstalled(DavServerProcess::Radicale)) {
            if (inCi())
                QFAIL("Radicale is needed in CI");
            QSKIP("Radicale is not installed");
        }
        m_radicale = std::make_unique<DavServerProcess>(DavServerProcess::Radicale);
        QString whyNot;
        QVERIFY2(m_radicale->start(&whyNot), qPrintable(whyNot));
        // The starting items: events e1 to e3 here, cards ada and bob below. Later checks count on
        // exactly these, such as "none of the 2 items" for the address book and four .ics entries
        // once mine.ics has been added.
        for (int i = 1; i <= 3; ++i) {
            const QByteArray n = QByteArray::number(i);
            QVERIFY(put(u"/alice/calendar/e%1.ics"_s.arg(i), icsEvent("e" + n, "Event " + n)));
        }
        QVERIFY(put(u"/alice/contacts/ada.vcf"_s, contact("ada", "Ada"), "text/vcard"));
        QVERIFY(put(u"/alice/contacts/bob.vcf"_s, contact("bob", "Bob"), "text/vcard"));

        // The rules file is written before the proxy starts, so it exists whenever the proxy first
        // looks for it.
        setFaults("[]");
        // Only the error channel is passed on to the test's own output; standard output stays
        // readable here for the port line.
        m_proxy.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proxy.start(u"python3"_s,
            { QStringLiteral(QUENOR_TEST_DATA_DIR "/../support/faultproxy.py"),
                QString::number(m_radicale->port()), rulesPath() });
        // The port line is also the sign that the proxy is up. Waiting is limited to ten seconds,
        // so a proxy that cannot start fails the class instead of hanging it.
        QVERIFY(m_proxy.waitForReadyRead(10000));
        const QByteArray line = m_proxy.readLine().trimmed();
        QVERIFY2(line.startsWith("PORT "), line.constData());
        // Skips the five characters of "PORT ": a line "PORT 40123" gives 40123.
        m_proxyPort = quint16(line.mid(5).toUInt());
    }

    // Qt Test calls this even when initTestCase skipped or failed; kill() on a process that was
    // not started does nothing. Waiting for the end keeps QProcess from being destroyed with its
    // process still running.
    void cleanupTestCase()
    {
        m_proxy.kill();
        m_proxy.waitForFinished();
    }

    // Each fault leaves the mirror byte for byte as it was, exits 2 and names
    // the collection (or protocol) and the cause; the next clean run finds
    // nothing to do.
    void faultLeavesMirrorAlone_data()
    {
        QTest::addColumn<QByteArray>("faults");
        QTest::addColumn<QStringList>("message");

        QTest::newRow("home set PROPFIND 503")
            << QByteArray(R"([{"method": "PROPFIND", "path": "^/alice/$", "fault": "status503"}])")
            << QStringList { u"CalDAV discovery failed"_s, u"CardDAV discovery failed"_s, u"503"_s };
        // (The root is asked only by a full discovery; later runs go to the
        // home sets.)
        QTest::newRow("root PROPFIND 503 --rediscover")
            << QByteArray(R"([{"method": "PROPFIND", "path": "^/$", "fault": "status503"}])")
            << QStringList { u"discovery failed"_s, u"nothing was changed"_s };
        QTest::newRow("home set lists nothing")
            << QByteArray(
                   R"([{"method": "PROPFIND", "path": "^/alice/$", "depth": "1", "fault": "emptymultistatus"}])")
            << QStringList { u"none of the CalDAV collections synced before (1 collection)"_s,
                   u"--force-delete"_s };
        // A refused report falls back to a PROPFIND and GETs: all of them
        // refused.
        QTest::newRow("calendar listing 503")
            << QByteArray(R"([{"path": "calendar", "fault": "status503"}])")
            << QStringList { u"calendar (http"_s, u"listing failed"_s, u"503"_s };
        QTest::newRow("calendar listing as HTML")
            << QByteArray(R"([{"method": "REPORT", "path": "calendar", "fault": "html"}])")
            << QStringList { u"calendar (http"_s, u"not a complete WebDAV multistatus"_s };
        QTest::newRow("calendar listing empty 207")
            << QByteArray(R"([{"method": "REPORT", "path": "calendar", "fault": "empty207"}])")
            << QStringList { u"calendar (http"_s, u"not a complete WebDAV multistatus"_s };
        QTest::newRow("calendar listing cut in the middle")
            << QByteArray(R"([{"method": "REPORT", "path": "calendar", "fault": "truncate"}])")
            << QStringList { u"calendar (http"_s, u"listing failed"_s };
        QTest::newRow("calendar listing connection dropped")
            << QByteArray(R"([{"method": "REPORT", "path": "calendar", "fault": "dropconnection"}])")
            << QStringList { u"calendar (http"_s, u"listing failed"_s };
        QTest::newRow("address book listing as HTML")
            << QByteArray(R"([{"method": "REPORT", "path": "contacts", "fault": "html"}])")
            << QStringList { u"contacts (http"_s, u"listing failed"_s };
        // A report without a sync token is taken for a server without the
        // report: the etag listing follows, and lists nothing either.
        QTest::newRow("address book lists nothing")
            << QByteArray(R"([{"path": "contacts", "fault": "emptymultistatus"}])")
            << QStringList { u"contacts (http"_s, u"none of the 2 items"_s, u"--force-delete"_s };
    }

    // Works in three steps: a clean mirror and a change on the server, a run with the fault that
    // must change nothing, then a run without it that must pick up exactly that change.
    void faultLeavesMirrorAlone()
    {
        QFETCH(QByteArray, faults);
        QFETCH(QStringList, message);
        // Gives every row a mirror of its own: "calendar listing 503" becomes the folder
        // "calendar-listing-503".
        const QString mirror = freshMirror(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
        QVERIFY(!mirror.isEmpty());
        // A change in the collection the fault is about (in both for
        // discovery faults), so that the run has to ask.
        const bool calendar = !faults.contains("contacts");
        // For a rule on "calendar" this is false and calendar is true; a home set rule names
        // neither collection, so both are true and both get an extra item.
        const bool contacts = !faults.contains("calendar");
        if (calendar)
            QVERIFY(put(u"/alice/calendar/extra.ics"_s, icsEvent("extra", "Extra")));
        if (contacts)
            QVERIFY(put(u"/alice/contacts/extra.vcf"_s, contact("extra", "Extra"), "text/vcard"));
        // Taken after the server was changed but before the spoiled run, so it shows the mirror
        // without the extra items.
        const auto before = snapshot(mirror);
        // Two empty snapshots would compare equal too; this makes sure there are files whose
        // survival means something.
        QVERIFY(before.contains(u"calendar/e1.ics"_s) && before.contains(u"contacts/ada.vcf"_s));

        setFaults(faults);
        const bool rediscover = QByteArray(QTest::currentDataTag()).endsWith("--rediscover");
        const ToolResult spoiled
            = sync(mirror, rediscover ? QStringList { u"--rediscover"_s } : QStringList());
        // Exactly 2 is asked for, so a crash or some other failure code does not pass for a fault
        // that was handled.
        QVERIFY2(spoiled.exitCode == 2, qPrintable(spoiled.all()));
        const auto after = snapshot(mirror);
        QVERIFY2(after == before, qPrintable(differences(before, after)));
        for (const QString &part : message)
            QVERIFY2(spoiled.err.contains(part.toUtf8()), qPrintable(part + u" not in: "_s + spoiled.all()));

        setFaults("[]");
        const ToolResult clean = sync(mirror);
        // The extra items go before the clean run's result is checked, because a failing check
        // returns at once and would leave them on the server for the next row.
        if (calendar)
            QCOMPARE(remove(u"/alice/calendar/extra.ics"_s), 200);
        if (contacts)
            QCOMPARE(remove(u"/alice/contacts/extra.vcf"_s), 200);
        QVERIFY2(clean.exitCode == 0, qPrintable(clean.all()));
        // One new item per collection that was changed: a calendar fault gives "1 new, 0 changed,
        // ...", a discovery fault 1 + 1, so "2 new, ...". Had the spoiled run recorded an extra
        // item as done, the count would be lower.
        const QByteArray summary = QByteArray::number(int(calendar) + int(contacts))
            + " new, 0 changed, 0 deleted, 0 skipped, 0 failed";
        QVERIFY2(clean.out.contains(summary), clean.out.constData());
    }

    // Uploads that fail, or whose answer is lost after the server acted on
    // them: nothing made here is lost or sent twice, nothing the server did
    // not confirm is taken for done, and the next clean run converges
    // without conflicts or copies.
    void uploadFaults_data()
    {
        QTest::addColumn<QByteArray>("faults");
        QTest::addColumn<bool>("applied"); // the server acted on what was sent

        QTest::newRow("PUT and DELETE 503") << QByteArray(
            R"([{"method": "PUT", "fault": "status503"}, {"method": "DELETE", "fault": "status503"}])")
                                            << false;
        // The server carries out the request but the tool does not hear of it, so its state and
        // the server disagree until it looks again.
        QTest::newRow("PUT and DELETE answers lost") << QByteArray(
            R"([{"method": "PUT", "fault": "lostanswer"}, {"method": "DELETE", "fault": "lostanswer"}])")
                                                     << true;
    }

    // Makes one edit, one new file and one deletion in the mirror, so that a single run needs an
    // upload over an old item, an upload of a new one and a delete, each of which meets the fault.
    void uploadFaults()
    {
        QFETCH(QByteArray, faults);
        QFETCH(bool, applied);
        const QString mirror = freshMirror(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
        QVERIFY(!mirror.isEmpty());
        const QByteArray original = readFile(mirror + u"/calendar/e1.ics"_s);
        const QByteArray edited = QByteArray(original).replace("SUMMARY:Event 1", "SUMMARY:Edited here");
        // replace() does nothing when the text is not found; without this check the test would go
        // on with no edit to send.
        QVERIFY(edited != original);
        const QByteArray mine = icsEvent("mine", "Made here");
        QVERIFY(writeFile(mirror + u"/calendar/e1.ics"_s, edited));
        QVERIFY(writeFile(mirror + u"/calendar/mine.ics"_s, mine));
        // Kept from before the deletion, since the guard below needs the bytes to put the card
        // back on the server.
        const QByteArray bob = readFile(mirror + u"/contacts/bob.vcf"_s);
        QVERIFY(QFile::remove(mirror + u"/contacts/bob.vcf"_s));
        // Runs on every way out, also when a check fails halfway. It talks to the server directly,
        // so faults still in force do not matter. The result of remove() is ignored because
        // mine.ics may not have reached the server.
        const auto restoreServer = qScopeGuard([&] {
            put(u"/alice/calendar/e1.ics"_s, icsEvent("e1", "Event 1"));
            remove(u"/alice/calendar/mine.ics"_s);
            put(u"/alice/contacts/bob.vcf"_s, bob, "text/vcard");
        });
        // Taken after the local edits, so "unchanged" below means as the user left the files, not
        // as the server had them.
        const auto before = snapshot(mirror);

        setFaults(faults);
        const ToolResult spoiled = sync(mirror);
        const auto after = snapshot(mirror);
        // When answers are lost, the tool may still find within the same run that the server has
        // everything, and exit 0; that is accepted. With 503 answers nothing was applied, so this
        // is false and the run must report failure.
        const bool converged = applied && spoiled.exitCode == 0;
        if (!converged) {
            // Failed: the files are as the user left them (the deleted one
            // is not fetched again), and the next run tries again.
            QVERIFY2(spoiled.exitCode == 2, qPrintable(spoiled.all()));
            QVERIFY2(spoiled.err.contains("not sent") && spoiled.err.contains("not deleted on the server"),
                spoiled.err.constData());
            for (const QString &name : { u"calendar/e1.ics"_s, u"calendar/mine.ics"_s })
                QCOMPARE(after.value(name), before.value(name));
            QVERIFY(!after.contains(u"contacts/bob.vcf"_s));
            // Whatever became of the upload, the event must still exist on the server; its text is
            // checked next.
            const int server
                = QuenorTest::rawRequest("GET", m_radicale->url(u"/alice/calendar/e1.ics"_s)).status;
            QCOMPARE(server, 200);
        }
        // Asks the server itself: after a 503 it still has the old title, after a lost answer it
        // already has the new one. This also proves that the proxy did what the row says.
        QCOMPARE(QuenorTest::rawRequest("GET", m_radicale->url(u"/alice/calendar/e1.ics"_s))
                     .body.contains("Edited here"),
            applied);

        setFaults("[]");
        const ToolResult clean = sync(mirror, { u"--json"_s });
        QVERIFY2(clean.exitCode == 0, qPrintable(clean.all()));
        const QJsonObject report = QJsonDocument::fromJson(clean.out).object();
        QCOMPARE(report.value(u"conflicts"_s).toInt(), 0);
        // The server's copy matching the user's own upload must not be taken for somebody else's
        // change, which would leave a copy here.
        QVERIFY(!QFile::exists(mirror + u"/.conflicts"_s));
        QVERIFY(QuenorTest::rawRequest("GET", m_radicale->url(u"/alice/calendar/e1.ics"_s))
                    .body.contains("Edited here"));
        QVERIFY(QuenorTest::rawRequest("GET", m_radicale->url(u"/alice/calendar/mine.ics"_s))
                    .body.contains("Made here"));
        QCOMPARE(QuenorTest::rawRequest("GET", m_radicale->url(u"/alice/contacts/bob.vcf"_s)).status, 404);
        QCOMPARE(readFile(mirror + u"/calendar/e1.ics"_s), edited);
        QCOMPARE(readFile(mirror + u"/calendar/mine.ics"_s), mine);
        QVERIFY(!QFile::exists(mirror + u"/contacts/bob.vcf"_s));
        // Nothing on the server twice.
        const QByteArray listing = QuenorTest::rawRequest("PROPFIND", m_radicale->url(u"/alice/calendar/"_s),
            {}, { { "Depth", "1" } }).body;
        // Counts the ends of item addresses: e1, e2, e3 and mine make 4. The folder's own entry
        // does not end in .ics and is not counted. A fifth would mean that mine.ics was uploaded
        // again under another name.
        QCOMPARE(listing.count(".ics</"), 4);
        // One more run shows that the state has settled in both directions. The colon in the
        // expected text keeps "10 new" from matching "0 new".
        const ToolResult idle = sync(mirror);
        QVERIFY2(idle.out.contains(": 0 new, 0 changed, 0 deleted, 0 skipped, 0 failed; on the server 0 new, "
                                   "0 changed, 0 deleted; 0 conflicts"),
            idle.out.constData());
    }

    // A collection emptied on the server is a question first; --force-delete
    // answers it.
    void deletionGuard()
    {
        const QString mirror = freshMirror(u"guard"_s);
        QVERIFY(!mirror.isEmpty());
        // Something has to be different on the server, so that the run has a reason to ask for the
        // calendar's listing and meets the fault.
        QVERIFY(put(u"/alice/calendar/extra.ics"_s, icsEvent("extra", "Extra")));
        const auto before = snapshot(mirror);
        setFaults(R"([{"method": "REPORT", "path": "calendar", "fault": "emptymultistatus"}])");
        const ToolResult asked = sync(mirror);
        QCOMPARE(asked.exitCode, 2);
        QVERIFY2(asked.err.contains("--force-delete"), asked.err.constData());
        QCOMPARE(snapshot(mirror), before);

        // The same empty listing is still being served; only the option differs. The rule covers
        // the calendar alone, so the address book must come through untouched.
        const ToolResult forced = sync(mirror, { u"--force-delete"_s });
        QVERIFY2(forced.exitCode == 0, qPrintable(forced.all()));
        QVERIFY(!QFile::exists(mirror + u"/calendar/e1.ics"_s));
        QVERIFY(QFile::exists(mirror + u"/contacts/ada.vcf"_s));

        // With true listings again, e1.ics returns from the server. That shows the forced run
        // removed only the local copy and did not pass the deletion on.
        setFaults("[]");
        const ToolResult back = sync(mirror);
        QCOMPARE(remove(u"/alice/calendar/extra.ics"_s), 200);
        QCOMPARE(back.exitCode, 0);
        QCOMPARE(readFile(mirror + u"/calendar/e1.ics"_s), before.value(u"calendar/e1.ics"_s));
    }

    // A run limited to CalDAV does not see the address book at all, and must not take that for an
    // address book deleted on the server: its files, its .collection.json and its place in the
    // state have to stay.
    void protocolNarrowing()
    {
        const QString mirror = freshMirror(u"narrow"_s);
        QVERIFY(!mirror.isEmpty());
        const auto before = snapshot(mirror);
        const ToolResult caldav = sync(mirror, { u"--protocol"_s, u"caldav"_s });
        QVERIFY2(caldav.exitCode == 0, qPrintable(caldav.all()));
        const auto after = snapshot(mirror);
        QCOMPARE(after.value(u"contacts/ada.vcf"_s), before.value(u"contacts/ada.vcf"_s));
        QVERIFY(after.contains(u"contacts/.collection.json"_s));
        // The state still knows the address book: nothing to fetch again.
        const ToolResult both = sync(mirror);
        QVERIFY2(both.out.contains("contacts  0 new, 0 changed, 0 deleted"), both.out.constData());
    }

    // A file of the user's with the name an item wants stays, and the item
    // gets another name; a link planted where an item file is, and the file
    // it points to, stay too.
    void userFilesLeftAlone()
    {
        const QString mirror = freshMirror(u"user"_s);
        QVERIFY(!mirror.isEmpty());
        const QByteArray own = "my own notes, not an event\n";
        // Takes the name that the server's new-1 item, added further down, would get.
        QVERIFY(writeFile(mirror + u"/calendar/new-1.ics"_s, own));
        const QString outside = m_work.filePath(u"outside.txt"_s);
        QVERIFY(writeFile(outside, "outside the mirror\n"));
        QVERIFY(QFile::remove(mirror + u"/calendar/e2.ics"_s));
        // The first argument is the target and the second the new link. The old e2.ics had to be
        // removed first, as link() does not replace an existing file.
        QVERIFY(QFile::link(outside, mirror + u"/calendar/e2.ics"_s));

        QVERIFY(put(u"/alice/calendar/new-1.ics"_s, icsEvent("new-1", "Brand new")));
        // The event must change on the server, or the run would have no reason to write to e2.ics
        // and the link would not be put to the test.
        QVERIFY(put(u"/alice/calendar/e2.ics"_s, icsEvent("e2", "Event 2 moved")));
        // One-way: a two-way run would also name new-1.ics as a file it
        // cannot send (its own tests show that).
        const ToolResult result = sync(mirror, { u"--json"_s, u"--read-only"_s });
        // Restores the server before any check on the result, because a failing check returns at
        // once.
        QVERIFY(put(u"/alice/calendar/e2.ics"_s, icsEvent("e2", "Event 2")));
        QCOMPARE(remove(u"/alice/calendar/new-1.ics"_s), 200);

        QVERIFY2(result.exitCode == 2, qPrintable(result.all()));
        QVERIFY2(result.err.contains("e2.ics is not a plain file"), result.err.constData());
        // --json says the same per collection.
        const QJsonObject report = QJsonDocument::fromJson(result.out).object();
        QCOMPARE(report.value(u"skipped"_s).toInt(), 1);
        // Without this flag a report that lacks the calendar folder would run through the loop
        // with no check made and pass.
        bool found = false;
        for (const QJsonValue &value : report.value(u"collections"_s).toArray()) {
            const QJsonObject collection = value.toObject();
            if (collection.value(u"folder"_s).toString() != "calendar"_L1)
                continue;
            found = true;
            // The item counts as new although it had to take another name; only the linked e2.ics
            // counts as skipped.
            QCOMPARE(collection.value(u"new"_s).toInt(), 1);
            QCOMPARE(collection.value(u"skipped"_s).toInt(), 1);
            QCOMPARE(collection.value(u"failed"_s).toInt(), 0);
            QVERIFY(collection.value(u"problems"_s).toArray().first().toString().contains(u"e2.ics"_s));
        }
        QVERIFY2(found, result.out.constData());
        QCOMPARE(readFile(mirror + u"/calendar/new-1.ics"_s), own);
        QCOMPARE(readFile(outside), "outside the mirror\n");
        QVERIFY(QFileInfo(mirror + u"/calendar/e2.ics"_s).isSymLink());
        // The pattern finds the user's new-1.ics and the item's file, whose name starts the same,
        // hence 2. The loop below then makes sure that the other one holds the event.
        const QStringList copies = QDir(mirror + u"/calendar"_s).entryList({ u"new-1*.ics"_s }, QDir::Files);
        QCOMPARE(copies.size(), 2);
        for (const QString &name : copies) {
            if (name != "new-1.ics"_L1)
                QVERIFY(readFile(mirror + u"/calendar/"_s + name).contains("SUMMARY:Brand new"));
        }
    }

    // A collection folder replaced by a link is not written through.
    void linkedFolderLeftAlone()
    {
        const QString mirror = freshMirror(u"linked"_s);
        QVERIFY(!mirror.isEmpty());
        const QString elsewhere = m_work.filePath(u"elsewhere"_s);
        QVERIFY(QDir().mkpath(elsewhere));
        // The real folder has to go first, since a link cannot be made over an existing name.
        QVERIFY(QDir(mirror + u"/contacts"_s).removeRecursively());
        QVERIFY(QFile::link(elsewhere, mirror + u"/contacts"_s));
        const ToolResult result = sync(mirror);
        QVERIFY2(result.exitCode == 2, qPrintable(result.all()));
        QVERIFY2(result.err.contains("contacts is not a folder"), result.err.constData());
        // Hidden entries are asked for explicitly; otherwise a dot file such as .collection.json
        // written through the link would go unnoticed.
        QVERIFY(QDir(elsewhere).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        QVERIFY(QFileInfo(mirror + u"/contacts"_s).isSymLink());
    }

    // A login page in place of an item (a 200 text/html after a redirect) is
    // refused, and the previous copy stays. (The report without a token
    // sends the run down the listing and multiget path.)
    void loginPageRefused()
    {
        const QString mirror = freshMirror(u"login"_s);
        QVERIFY(!mirror.isEmpty());
        const auto before = snapshot(mirror);
        // Gives the run an item that it must fetch, so that it meets the login page.
        QVERIFY(put(u"/alice/calendar/e3.ics"_s, icsEvent("e3", "Event 3 changed")));
        // Both multiget and sync-collection are REPORT requests, so the rules tell them apart by
        // their body. The GET rule makes sure that fetching the item by itself does not get round
        // the page.
        setFaults(R"([{"method": "REPORT", "body": "calendar-multiget", "fault": "loginpage"},
                      {"method": "REPORT", "body": "sync-collection", "fault": "emptymultistatus"},
                      {"method": "GET", "fault": "loginpage"}])");
        const ToolResult result = sync(mirror);
        QVERIFY2(result.exitCode == 2, qPrintable(result.all()));
        QVERIFY2(result.err.contains("HTML"), result.err.constData());
        QCOMPARE(snapshot(mirror).value(u"calendar/e3.ics"_s), before.value(u"calendar/e3.ics"_s));

        // The state did not take the page for the item: the next run fetches it.
        setFaults("[]");
        // The server gets its old e3 back only after this run, which has to find the changed one,
        // and before the checks, which may return early.
        const ToolResult repaired = sync(mirror);
        QVERIFY(put(u"/alice/calendar/e3.ics"_s, icsEvent("e3", "Event 3")));
        QVERIFY2(repaired.exitCode == 0, qPrintable(repaired.all()));
        // "1 changed" and not "1 new": the failed fetch left the item known to the state at its
        // earlier version.
        QVERIFY2(repaired.out.contains("calendar  0 new, 1 changed"), repaired.out.constData());
        QVERIFY(readFile(mirror + u"/calendar/e3.ics"_s).contains("SUMMARY:Event 3 changed"));
    }

    // Without etags every item counts as changed and is fetched; a content
    // hash decides whether a file is written.
    void serverWithoutEtags()
    {
        // The rule names no method or path, so it is not limited to some requests. freshMirror()
        // cannot be used here: it would clear the rule, and the mirror would be made with etags.
        setFaults(R"([{"fault": "stripetags"}])");
        const QString mirror = m_work.filePath(u"etagless"_s);
        const ToolResult first = sync(mirror);
        QVERIFY2(first.exitCode == 0, qPrintable(first.all()));
        // The second run learns the sync tokens; from then on nothing changes.
        QCOMPARE(sync(mirror).exitCode, 0);
        const auto before = snapshot(mirror);

        const ToolResult unchanged = sync(mirror);
        QVERIFY2(unchanged.exitCode == 0, qPrintable(unchanged.all()));
        QVERIFY2(unchanged.out.contains("calendar  0 new, 0 changed"), unchanged.out.constData());
        QCOMPARE(snapshot(mirror), before);

        // One real change among items without etags: only e1 may be counted, which shows that the
        // others were recognised as the same.
        QVERIFY(put(u"/alice/calendar/e1.ics"_s, icsEvent("e1", "Event 1 renamed")));
        const ToolResult changed = sync(mirror);
        QVERIFY(put(u"/alice/calendar/e1.ics"_s, icsEvent("e1", "Event 1")));
        QVERIFY2(changed.exitCode == 0, qPrintable(changed.all()));
        QVERIFY2(readFile(mirror + u"/calendar/e1.ics"_s).contains("SUMMARY:Event 1 renamed"),
            qPrintable(changed.all()));
        QVERIFY2(changed.out.contains("calendar  0 new, 1 changed"), changed.out.constData());
    }

    // The test takes the lock itself, in place of a second run of the tool, so that the clash does
    // not depend on timing.
    void lock()
    {
        const QString mirror = freshMirror(u"lock"_s);
        QVERIFY(!mirror.isEmpty());
        const QString lockPath = mirror + u"/.quenor-sync.lock"_s;
        // Opens the same file the tool locks, and creates it if it is missing. The lock belongs to
        // this open file, so it holds until close(), which comes before the checks and leaves the
        // file itself in place for the last run.
        const int held = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT, 0600);
        QVERIFY(held >= 0);
        // LOCK_NB makes a lock that is already taken fail the test at once instead of blocking it.
        QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
        const ToolResult busy = sync(mirror);
        ::close(held);
        QCOMPARE(busy.exitCode, 2);
        QVERIFY2(busy.err.contains(
                     QByteArray("another quenor sync is already using " + QFile::encodeName(mirror))),
            busy.err.constData());
        // A lock file left by a run that died holds nobody back.
        const ToolResult after = sync(mirror);
        QVERIFY2(after.exitCode == 0, qPrintable(after.all()));
    }

    void damagedState_data()
    {
        QTest::addColumn<QByteArray>("state");
        QTest::newRow("garbage") << QByteArray("not a state at all");
        QTest::newRow("empty") << QByteArray("");
        // A null array stands for content that cannot be given here: the test builds it from the
        // state file of its own mirror.
        QTest::newRow("cut off") << QByteArray();
    }

    // Never taken for empty: that would leave every file untracked and fetch
    // everything again beside it.
    void damagedState()
    {
        QFETCH(QByteArray, state);
        const QString mirror = freshMirror(u"state-"_s + QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(!mirror.isEmpty());
        const QString statePath = mirror + u"/.quenor-sync"_s;
        // QFETCH made a local copy, so it can be filled in here without touching the row's data.
        if (state.isNull()) {
            const QByteArray whole = readFile(statePath);
            // Drops the last seven bytes: a state of 500 bytes keeps 493. The beginning stays
            // intact, so the damage shows only at the end.
            state = whole.left(whole.size() - 7);
        }
        QVERIFY(writeFile(statePath, state));
        const auto before = snapshot(mirror);

        const ToolResult refused = sync(mirror);
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(refused.err.contains("damaged") && refused.err.contains("--rebuild-state"),
            refused.err.constData());
        // The refusal must come before anything is written, so the mirror is the same as just
        // before the run.
        QCOMPARE(snapshot(mirror), before);

        const ToolResult rebuilt = sync(mirror, { u"--rebuild-state"_s });
        QVERIFY2(rebuilt.exitCode == 0, qPrintable(rebuilt.all()));
        const auto after = snapshot(mirror);
        // Only the file names are compared. A rebuild that did not recognise the existing files
        // would add others next to them, and the lists would differ.
        QCOMPARE(after.keys(), before.keys()); // no copies beside the files
        const ToolResult settled = sync(mirror);
        QVERIFY2(settled.out.contains(": 0 new, 0 changed, 0 deleted"), settled.out.constData());
    }

    // A disk that fills up: exit 2, no empty or half-written item files, no
    // state that records what is not there, and a run on free space repairs
    // everything. The small file system is a tmpfs in a mount namespace of
    // our own.
    void fullDisk()
    {
        // A trial run of the same unshare options, which make the caller root in a user namespace
        // with mounts of its own. A missing program gives a nonzero result too, so both cases
        // skip.
        if (QProcess::execute(u"unshare"_s, { u"-rm"_s, u"true"_s }) != 0)
            QSKIP("cannot make a mount namespace here (unshare -rm)");
        const QString mirror = m_work.filePath(u"small"_s);
        QVERIFY(QDir().mkpath(mirror));
        const QString script = m_work.filePath(u"fulldisk.sh"_s);
        // The script runs the tool twice, first with 12 KiB of space and then, after a remount
        // that keeps the files, with 4 MiB. Results and listings go to $WORK, outside the small
        // file system: the mount is gone once the script ends, so the test could not look into it
        // afterwards. Exit 100 is kept for a failed mount, to tell it from everything else.
        QVERIFY(writeFile(script,
            "set -u\n"
            "mount -t tmpfs -o size=12k none \"$MIRROR\" || exit 100\n"
            "\"$TOOL\" sync \"$URL\" \"$MIRROR\" --user alice > \"$WORK/full.out\" 2> \"$WORK/full.err\"\n"
            "echo $? > \"$WORK/full.rc\"\n"
            "(cd \"$MIRROR\" && find . -type f -printf '%p %s\\n' | sort) > \"$WORK/full.files\"\n"
            "mount -o remount,size=4m \"$MIRROR\"\n"
            "\"$TOOL\" sync \"$URL\" \"$MIRROR\" --user alice > \"$WORK/free.out\" 2> \"$WORK/free.err\"\n"
            "echo $? > \"$WORK/free.rc\"\n"
            "(cd \"$MIRROR\" && find . -type f -printf '%p %s\\n' | sort) > \"$WORK/free.files\"\n"));
        // No faults from the proxy, so that the full disk is the only thing that can go wrong.
        setFaults("[]");
        QProcess shell;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"MIRROR"_s, mirror);
        env.insert(u"WORK"_s, m_work.path());
        env.insert(u"TOOL"_s, QStringLiteral(QUENOR_TOOL_PATH));
        env.insert(u"URL"_s, proxyUrl());
        // The script calls the tool directly instead of through sync(), so the password has to
        // reach it in the environment.
        env.insert(u"QUENOR_PASSWORD"_s, m_radicale->password());
        shell.setProcessEnvironment(env);
        shell.start(u"unshare"_s, { u"-rm"_s, u"sh"_s, script });
        QVERIFY(shell.waitForFinished(120000));
        // The trial run above showed only that a namespace can be made; mounting a tmpfs in it may
        // still be refused.
        if (shell.exitCode() == 100)
            QSKIP("cannot mount a tmpfs in a mount namespace here");

        const QByteArray fullRc = readFile(m_work.filePath(u"full.rc"_s)).trimmed();
        const QByteArray fullFiles = readFile(m_work.filePath(u"full.files"_s));
        const QByteArray fullErr = readFile(m_work.filePath(u"full.err"_s));
        QVERIFY2(fullRc == "2", QByteArray(fullRc + ' ' + fullErr).constData());
        QVERIFY2(fullErr.contains("No space left on device"), fullErr.constData());
        // Each line is a path and a size, such as "./calendar/e1.ics 310". The check for empty
        // files looks for " 0" with the space, so that 310 does not match. The lock file is left
        // out because it may rightly be empty.
        const QStringList lines = QString::fromUtf8(fullFiles).split(u'\n', Qt::SkipEmptyParts);
        for (const QString &line : lines) {
            QVERIFY2(!line.contains(u".quenor-tmp"_s), qPrintable(line));
            if (!line.startsWith(u"./.quenor-sync.lock"_s))
                QVERIFY2(!line.endsWith(u" 0"_s), qPrintable(u"empty file: "_s + line));
        }

        const QByteArray freeErr = readFile(m_work.filePath(u"free.err"_s));
        QVERIFY2(readFile(m_work.filePath(u"free.rc"_s)).trimmed() == "0", freeErr.constData());
        const QByteArray freeFiles = readFile(m_work.filePath(u"free.files"_s));
        // The space after the name makes it match as a whole: "./.quenor-sync " is not found in
        // "./.quenor-sync.lock 0", so a lock file cannot pass for the state file.
        for (const char *name : { "./calendar/e1.ics", "./calendar/e2.ics", "./calendar/e3.ics",
                 "./contacts/ada.vcf", "./contacts/bob.vcf", "./.quenor-sync" })
            QVERIFY2(freeFiles.contains(QByteArray(QByteArray(name) + ' ')), freeFiles.constData());
        // no copies with a hash in their name
        QVERIFY2(!QString::fromUtf8(freeFiles).contains(QRegularExpression(u"-[0-9a-f]{8}\\."_s)),
            freeFiles.constData());
    }
};

// Needs only a QCoreApplication, so the test runs without a display. The .moc include after it is
// required because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSyncSafety)
#include "tst_syncsafety.moc"
