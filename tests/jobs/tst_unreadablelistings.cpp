// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// A listing answer that is not well-formed XML: a server that stored an item
// in Latin-1 sends it inside a UTF-8 document. Every listing job fails, and
// its text says where reading stopped and in which item's response, so the
// user can find the item to fix.
#include "itemjobtesthelpers.h"

#include <Quenor/davitemsfetchjob.h>
#include <Quenor/davitemslistjob.h>
#include <Quenor/davitemsqueryjob.h>
#include <Quenor/davsynccollectionjob.h>
#include <Quenor/error.h>
#include <Quenor/etagcache.h>

#include <QFile>

#include <functional>

using namespace Qt::StringLiterals;
using namespace Quenor;
using namespace QuenorTest;
using namespace ItemJobTest;

namespace {

QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(QUENOR_TEST_DATA_DIR "/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Three items; the second one's calendar-data holds a Latin-1 "é" on line 29.
const QByteArray latin1Listing = fixture(u"multistatus/calendar-data-latin1.xml"_s);

using JobMaker = std::function<DavJobBase *(ScriptedServer &)>;

} // namespace

Q_DECLARE_METATYPE(JobMaker)

class TestUnreadableListings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(latin1Listing.contains("Caf\xe9 on Sunday"));
        qunsetenv("LANGUAGE");
        qunsetenv("LC_ALL");
        qunsetenv("LC_MESSAGES");
        qputenv("LANG", "C");
    }

    void namesPlaceAndItem_data()
    {
        QTest::addColumn<JobMaker>("makeJob");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("expected"); // parts of the error text
        QTest::addColumn<QStringList>("unexpected");

        const JobMaker query = [](ScriptedServer &server) {
            return new DavItemsQueryJob(DavUrl(server.url(u"/cal/"_s, user, password), CalDav));
        };
        const JobMaker sync = [](ScriptedServer &server) {
            return new DavSyncCollectionJob(DavUrl(server.url(u"/cal/"_s, user, password), CalDav), u"t1"_s);
        };
        const JobMaker multiget = [](ScriptedServer &server) {
            QStringList urls;
            for (const QString &name : { u"a"_s, u"Café Sunday"_s, u"c"_s })
                urls << server.url(u"/cal/"_s + name + u".ics"_s, user, password).toString();
            return new DavItemsFetchJob(DavUrl(server.url(u"/cal/"_s, user, password), CalDav), urls);
        };
        const JobMaker list = [](ScriptedServer &server) {
            return new DavItemsListJob(
                DavUrl(server.url(u"/cal/"_s, user, password), CalDav), std::make_shared<EtagCache>());
        };

        const QStringList inItem
            = { u"not a complete WebDAV multistatus document (HTTP status 207)"_s, u"at line 29, column 12"_s,
                  u"in the response for /cal/Café Sunday.ics: the answer holds bytes that are not UTF-8"_s };
        QTest::newRow("calendar-query, Latin-1 in one item")
            << query << latin1Listing << inItem << QStringList();
        QTest::newRow("sync-collection, Latin-1 in one item")
            << sync << latin1Listing << inItem << QStringList();
        QTest::newRow("multiget, Latin-1 in one item")
            << multiget << latin1Listing << inItem << QStringList();
        QTest::newRow("listing, Latin-1 in one item") << list << latin1Listing << inItem << QStringList();

        // Cut off inside the second item's href: the first is the last one read.
        const QByteArray cutInHref = latin1Listing.left(latin1Listing.indexOf("Caf%C3"));
        QTest::newRow("cut off in an href")
            << query << cutInHref
            << QStringList { u"at line 21, column 14"_s, u"after the response for /cal/a.ics"_s,
                   u"the answer ends early"_s }
            << QStringList { u"Café"_s };
        // Broken before any response: the place, no item.
        QByteArray beforeAny = latin1Listing;
        beforeAny.replace("<D:response>\n<D:href>/cal/a.ics", "<D:response>\n<D:href /cal/a.ics");
        QTest::newRow("broken before any item")
            << query << beforeAny << QStringList { u"at line 4, column"_s }
            << QStringList { u"response for"_s };
        // The server's href is shown on one line and clipped.
        QByteArray longHref = latin1Listing;
        const QByteArray longName = "<D:href>/cal/x&#10;y" + QByteArray(300, 'z');
        longHref.replace("<D:href>/cal/Caf%C3%A9%20Sunday.ics", longName);
        QTest::newRow("long href with a line break")
            << query << longHref
            << QStringList { u"in the response for /cal/x%0Ayzzz"_s, u"z\u2026: the answer"_s }
            << QStringList { QString(200, u'z') };
        // User information in an href is not shown.
        QByteArray withUser = latin1Listing;
        withUser.replace(
            "<D:href>/cal/Caf%C3%A9%20Sunday.ics", "<D:href>http://bob:hunter2@127.0.0.1/cal/b.ics");
        QTest::newRow("href with user information")
            << query << withUser << QStringList { u"in the response for http://127.0.0.1/cal/b.ics"_s }
            << QStringList { u"hunter2"_s, u"bob"_s };
    }

    void namesPlaceAndItem()
    {
        QFETCH(JobMaker, makeJob);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, unexpected);

        ScriptedServer server;
        QVERIFY(server.listen());
        // Every request gets the broken answer (the listing job asks three times).
        for (int i = 0; i < 3; ++i)
            server.enqueue(answer(207, body, { { "Content-Type", "application/xml; charset=utf-8" } }));
        auto job = keep(makeJob(server));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), int(ErrAnswerUnreadable));
        const QString text = job->errorText();
        QVERIFY2(!text.contains(u'\n'), qPrintable(text));
        for (const QString &part : std::as_const(expected))
            QVERIFY2(text.contains(part), qPrintable(text));
        for (const QString &part : std::as_const(unexpected))
            QVERIFY2(!text.contains(part), qPrintable(text));
        // What the job says and what its error value says agree.
        QCOMPARE(job->davError().errorText(), text);
    }

    // The place is translated with the rest of the text.
    void translated()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(207, latin1Listing, { { "Content-Type", "application/xml" } });
        qputenv("LANGUAGE", "de");
        auto job = keep(new DavItemsQueryJob(DavUrl(server.url(u"/cal/"_s), CalDav)));
        QVERIFY(runJob(job.get()));
        qunsetenv("LANGUAGE");
        QVERIFY2(job->errorText().contains(u"Zeile 29"_s), qPrintable(job->errorText()));
    }
};

QTEST_GUILESS_MAIN(TestUnreadableListings)
#include "tst_unreadablelistings.moc"
