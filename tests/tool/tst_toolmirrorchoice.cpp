// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
//
// quenor sync mirroring only some collections (--collection, the account's
// collections key, a URL that names one collection), against Radicale.

#include "davserverprocess.h"
#include "itemdata.h"
#include "testfiles.h"
#include "toolrunner.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using QuenorTest::DavServerProcess;
using QuenorTest::rawRequest;
using QuenorTest::runTool;
using QuenorTest::ToolResult;

namespace {

// The collection folders of a mirror, sorted.
QStringList folders(const QString &dir)
{
    // The filter has no QDir::Hidden, so dot folders such as .conflicts are left out. A folder
    // that does not exist gives an empty list. The sort is by character code, so expected lists in
    // the tests must be written in that order.
    QStringList names = QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

// An empty or null text gives no entries at all. QString::split would give one empty entry
// instead, and chosen() would then pass an empty --collection value to the tool. Spaces around a
// comma are kept.
QStringList split(const QString &list)
{
    return list.isEmpty() ? QStringList() : list.split(u',');
}

} // namespace

// Checks which collections a sync mirrors by looking at the folders it leaves behind. One Radicale
// server, filled in initTestCase(), serves all tests and keeps what they put there, while each run
// of a test syncs into a mirror folder of its own from freshDir(). chosen() covers the ways to
// name a collection, notChosenLeftAlone() what happens to the others over several runs, and
// unknownName() a name without a match. The tests run in the order they are declared, so items
// that one leaves on the server are seen by the next.
class TestToolMirrorChoice : public QObject
{
    Q_OBJECT

private:
    // Null until initTestCase() has found Radicale installed; the helpers below use it without a
    // check, so they may be called only after that.
    std::unique_ptr<DavServerProcess> m_server;
    QTemporaryDir m_home;
    // Shared by freshDir() and config(), so no number is used twice. With the rows of chosen() run
    // in order, "account key" is the eighth and gets mirror8 and config9, and the next row gets
    // mirror10 and config11.
    int m_count = 0;

    QString root() const { return m_server->rootUrl(false).toString(); }
    // Makes up a path and creates nothing: the folder is there only once a sync has made it.
    QString freshDir() { return m_home.filePath(u"mirror%1"_s.arg(++m_count)); }

    // Stores one item and tells whether the server took it: 201 for a new item, 204 for one
    // replaced. `book` selects the content type for a contact instead of an event.
    bool put(const QString &path, const QByteArray &data, bool book = false)
    {
        const int status = rawRequest(
            "PUT", m_server->url(path), data, { { "Content-Type", book ? "text/vcard" : "text/calendar" } })
                               .status;
        return status == 201 || status == 204;
    }

    // A config file with the account "mine" (and `extra` lines for it).
    QProcessEnvironment config(const QString &dir, const QString &extra)
    {
        // The tool looks for quenor/config.ini below XDG_CONFIG_HOME, so each call makes a config
        // home of its own and returns the environment that points there. `extra` is appended after
        // the placeholders are filled in, which keeps a percent sign in it as it is, and it lands
        // in [mine] because that is the last section.
        const QString configHome = m_home.filePath(u"config%1"_s.arg(++m_count));
        QDir().mkpath(configHome + u"/quenor"_s);
        QuenorTest::writeFile(configHome + u"/quenor/config.ini"_s,
            (u"[mine]\nurl = %1\nuser = alice\ndir = %2\n"_s.arg(root(), dir) + extra).toUtf8());
        QProcessEnvironment environment;
        environment.insert(u"XDG_CONFIG_HOME"_s, configHome);
        return environment;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A skip or failure here keeps all tests of the class from running. Without Radicale a
        // developer's run is skipped, but in CI it fails, so a broken setup there cannot pass for
        // a good run.
        if (!DavServerProcess::isInstalled(DavServerProcess::Radicale)) {
            if (QuenorTest::inCi())
                QFAIL("Radicale is needed in CI");
            QSKIP("Radicale is not installed");
        }
        QVERIFY(m_home.isValid());
        m_server = std::make_unique<DavServerProcess>(DavServerProcess::Radicale);
        QString whyNot;
        QVERIFY2(m_server->start(&whyNot), qPrintable(whyNot));
        // A third calendar whose display name differs from its folder name.
        const QByteArray mkcalendar
            = R"(<?xml version="1.0" encoding="utf-8"?>)"
              R"(<C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:set><D:prop>)"
              R"(<D:displayname>Work Calendar</D:displayname></D:prop></D:set></C:mkcalendar>)";
        // MKCALENDAR sets the display name while creating the folder, so "work" and "Work
        // Calendar" both name this collection. The status 201 also shows that it was not there
        // before.
        QCOMPARE(rawRequest("MKCALENDAR", m_server->url(u"/alice/work/"_s), mkcalendar,
                     { { "Content-Type", "application/xml; charset=utf-8" } })
                     .status,
            201);
        // Each collection needs at least one item, because chosen() checks that every folder it
        // expects holds a file.
        QVERIFY(put(u"/alice/calendar/home-1.ics"_s, QuenorTest::icsEvent("home-1", "Home")));
        QVERIFY(put(u"/alice/work/work-1.ics"_s, QuenorTest::icsEvent("work-1", "Work")));
        QVERIFY(put(u"/alice/contacts/ada.vcf"_s, QuenorTest::contact("ada", "Ada"), true));
    }

    // Which collections a first sync mirrors, by the way they were chosen.
    void chosen_data()
    {
        // A null configKey selects a run without a config file. In the chosen column, "URL" is a
        // placeholder that chosen() replaces with the server's address without its last slash.
        QTest::addColumn<QString>("url"); // the URL synced, a path on the server
        QTest::addColumn<QString>("chosen"); // --collection values, comma-separated
        QTest::addColumn<QString>("configKey"); // the account's collections = ...; none: no account
        QTest::addColumn<QString>("expected"); // the folders mirrored
        QTest::newRow("everything") << u"/"_s << QString() << QString() << u"calendar,contacts,work"_s;
        QTest::newRow("folder name") << u"/"_s << u"work"_s << QString() << u"work"_s;
        QTest::newRow("display name") << u"/"_s << u"Work Calendar"_s << QString() << u"work"_s;
        QTest::newRow("absolute URL") << u"/"_s << u"URL/alice/work/"_s << QString() << u"work"_s;
        QTest::newRow("URL without its slash") << u"/"_s << u"URL/alice/work"_s << QString() << u"work"_s;
        QTest::newRow("path on the server") << u"/"_s << u"/alice/contacts/"_s << QString() << u"contacts"_s;
        // The option is given twice, as --collection work --collection contacts, not once with a
        // comma. The account key in the next row is the opposite: one value holding a list, here
        // with a space after the comma that must not become part of the name.
        QTest::newRow("repeated") << u"/"_s << u"work,contacts"_s << QString() << u"contacts,work"_s;
        QTest::newRow("account key") << u"/"_s << QString() << u"Work Calendar, contacts"_s
                                     << u"contacts,work"_s;
        // The file says work and the command line says calendar. The expected folder is calendar
        // alone, so the option replaces the key and is not added to it.
        QTest::newRow("option over account key") << u"/"_s << u"calendar"_s << u"work"_s << u"calendar"_s;
        QTest::newRow("URL naming a collection") << u"/alice/work/"_s << QString() << QString() << u"work"_s;
        QTest::newRow("URL naming an address book")
            << u"/alice/contacts/"_s << QString() << QString() << u"contacts"_s;
    }

    void chosen()
    {
        QFETCH(QString, url);
        QFETCH(QString, chosen);
        QFETCH(QString, configKey);
        QFETCH(QString, expected);
        const QString dir = freshDir();
        // The root URL ends in a slash and the paths in the table begin with one; without the cut
        // they would be joined with two.
        const QString base = root().chopped(1);
        QStringList args { u"sync"_s };
        QProcessEnvironment environment;
        // With an account, the URL, folder and user come from the config file and the url column
        // is not used; the rows with a configKey have "/" there, which is the same root that
        // config() writes.
        if (configKey.isNull()) {
            args << base + url << dir << u"--user"_s << u"alice"_s;
        } else {
            environment = config(dir, u"collections = "_s + configKey + u'\n');
            args << u"-a"_s << u"mine"_s;
        }
        // QString::replace changes the string in place and `value` is const, hence the copy.
        // "URL/alice/work" becomes the server's address followed by /alice/work, while "work"
        // passes unchanged.
        for (const QString &value : split(chosen))
            args << u"--collection"_s << QString(value).replace(u"URL"_s, base);
        const ToolResult result = runTool(args, m_server->password(), {}, environment);
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
        // The lists must be equal, so a folder too many fails the test just as a missing one does.
        QCOMPARE(folders(dir), split(expected));
        // The chosen ones hold their items.
        for (const QString &folder : split(expected))
            QVERIFY2(!QDir(dir + u'/' + folder).entryList(QDir::Files).isEmpty(), qPrintable(folder));
    }

    // A collection not chosen is left as it is: neither synced nor removed,
    // and a later run of them all syncs it as before.
    void notChosenLeftAlone()
    {
        const QString dir = freshDir();
        const QStringList everything { u"sync"_s, root(), dir, u"--user"_s, u"alice"_s };
        ToolResult result = runTool(everything, m_server->password());
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
        QCOMPARE(folders(dir), QStringList({ u"calendar"_s, u"contacts"_s, u"work"_s }));
        // Taken after the full run and before the server changes, so it is the state that the run
        // for work alone must leave in place.
        const auto before = QuenorTest::snapshot(dir + u"/calendar"_s);

        // Both calendars get a new item, so the next run has something to fetch in each. work-2
        // must arrive and home-2 must not.
        QVERIFY(put(u"/alice/calendar/home-2.ics"_s, QuenorTest::icsEvent("home-2", "Later")));
        QVERIFY(put(u"/alice/work/work-2.ics"_s, QuenorTest::icsEvent("work-2", "Later at work")));
        result = runTool(everything + QStringList { u"--collection"_s, u"work"_s }, m_server->password());
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
        QCOMPARE(folders(dir), QStringList({ u"calendar"_s, u"contacts"_s, u"work"_s }));
        QVERIFY(QFile::exists(dir + u"/work/work-2.ics"_s));
        const QString unchanged = QuenorTest::differences(before, QuenorTest::snapshot(dir + u"/calendar"_s));
        QVERIFY2(unchanged.isEmpty(), qPrintable(unchanged));
        // The output must not report on the collection either. The space after the name keeps a
        // path such as /alice/calendar/ from matching.
        QVERIFY2(!result.all().contains(u"calendar "_s), qPrintable(result.all()));

        // Even when it is the only one of its protocol left to choose from.
        result = runTool(everything + QStringList { u"--collection"_s, u"contacts"_s }, m_server->password());
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
        QCOMPARE(folders(dir), QStringList({ u"calendar"_s, u"contacts"_s, u"work"_s }));

        // home-2 was put on the server while calendar was left out of two runs. It has to arrive
        // now, which shows that those runs did not mark the collection as up to date.
        result = runTool(everything, m_server->password());
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
        QVERIFY(QFile::exists(dir + u"/calendar/home-2.ics"_s));
        // The deletion is a local change for the two-way run that follows, which is to carry it to
        // the server. work-2 stays there for later tests.
        QVERIFY2(QFile::remove(dir + u"/calendar/home-2.ics"_s), "cleanup");
        result = runTool(everything, m_server->password());
        QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
    }

    // A name that matches nothing is a failure, said, and the rest is synced.
    void unknownName()
    {
        const QString dir = freshDir();
        const ToolResult result
            = runTool({ u"sync"_s, root(), dir, u"--user"_s, u"alice"_s, u"--collection"_s, u"work"_s,
                          u"--collection"_s, u"holidays"_s },
                m_server->password());
        // The status is 2 although work was synced: one name without a match makes the whole run
        // count as failed. The folder check below shows that no empty holidays folder is made.
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains("no collection holidays was found"), qPrintable(result.all()));
        QCOMPARE(folders(dir), QStringList { u"work"_s });
    }
};

// Makes a main() with a QCoreApplication, so the test needs no display. The .moc file is included
// because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestToolMirrorChoice)
#include "tst_toolmirrorchoice.moc"
