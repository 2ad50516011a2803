// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// What belongs to a collection, and to an account: an item's URL must be
// one segment below its collection's however a server reads it, and a
// collection must lie below a home set.

#include "../../library/sync/synccontainment.cpp"

#include <QTest>

// Works on URLs alone, without a server. Membership means exactly one segment below the
// collection; isBelow allows more depth but not the URL itself, which is the case for isSame.
class TestSyncContainment : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Rows are judged against the path /cal/team/ on host h, which member() supplies.
    void member_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<bool>("member");
        QTest::newRow("plain") << u"http://h/cal/team/a.ics"_s << true;
        QTest::newRow("encoded name") << u"http://h/cal/team/a%20b.ics"_s << true;
        QTest::newRow("encoded slash in the name") << u"http://h/cal/team/a%2Fb.ics"_s << true;
        QTest::newRow("leading dot") << u"http://h/cal/team/.hidden.ics"_s << true;
        // %61 is the letter a, so te%61m and team are the same segment.
        QTest::newRow("collection written encoded") << u"http://h/cal/te%61m/a.ics"_s << true;
        QTest::newRow("host in capitals") << u"http://H/cal/team/a.ics"_s << true;
        // Port 80 is what http means without a port, so both forms are one origin.
        QTest::newRow("explicit default port") << u"http://h:80/cal/team/a.ics"_s << true;
        QTest::newRow("another collection") << u"http://h/cal/other/o1.ics"_s << false;
        QTest::newRow("the parent") << u"http://h/cal/"_s << false;
        QTest::newRow("the root") << u"http://h/"_s << false;
        QTest::newRow("the collection itself") << u"http://h/cal/team/"_s << false;
        QTest::newRow("the collection without slash") << u"http://h/cal/team"_s << false;
        QTest::newRow("dot-dot out") << u"http://h/cal/team/../x.ics"_s << false;
        QTest::newRow("encoded dot-dot out") << u"http://h/cal/team/%2E%2E/x.ics"_s << false;
        // Dot segments are resolved before comparing: /cal/other/../team/a.ics becomes
        // /cal/team/a.ics.
        QTest::newRow("dot-dot back in") << u"http://h/cal/other/../team/a.ics"_s << true;
        QTest::newRow("dot segment") << u"http://h/cal/team/./a.ics"_s << true;
        // Encoded dots count as dots, so this names the parent /cal/ and no item.
        QTest::newRow("a name of dot-dot") << u"http://h/cal/team/%2e%2e"_s << false;
        // Decoded, the name reads ../../x.ics and would climb out of the collection. An encoded
        // slash is accepted in a%2Fb.ics because that name leads nowhere else.
        QTest::newRow("dot-dot behind an encoded slash") << u"http://h/cal/team/..%2F..%2Fx.ics"_s << false;
        // %5C is a backslash, which some servers read as a separator: a\..\..\w.ics then leads out
        // as well.
        QTest::newRow("dot-dot behind backslashes") << u"http://h/cal/team/a%5C..%5C..%5Cw.ics"_s << false;
        QTest::newRow("deeper") << u"http://h/cal/team/sub/a.ics"_s << false;
        QTest::newRow("another port") << u"http://h:8080/cal/team/a.ics"_s << false;
        QTest::newRow("another host") << u"http://evil/cal/team/a.ics"_s << false;
        QTest::newRow("another scheme") << u"https://h/cal/team/a.ics"_s << false;
    }

    void member()
    {
        QFETCH(QString, item);
        QFETCH(bool, member);
        QCOMPARE(Quenor::SyncContainment::isMember(QUrl(item), QUrl(u"http://h/cal/team/"_s)), member);
    }

    // Collections whose paths are not plain: read as a server reads them,
    // not compared as text.
    void memberOfCollection_data()
    {
        QTest::addColumn<QString>("collection");
        QTest::addColumn<QString>("item");
        QTest::addColumn<bool>("member");
        QTest::newRow("dot-dot in the collection")
            << u"http://h/cal/x/../team/"_s << u"http://h/cal/team/a.ics"_s << true;
        QTest::newRow("dot-dot in both")
            << u"http://h/cal/x/../team/"_s << u"http://h/cal/x/../team/a.ics"_s << true;
        QTest::newRow("encoded slash in the collection")
            << u"http://h/cal/te%2Fam/"_s << u"http://h/cal/te%2Fam/a.ics"_s << true;
        // Decoding before comparing would make te%2Fam equal to te/am, which are different
        // collections, so the encoded slash has to stay distinct from a real one.
        QTest::newRow("decoded, another collection")
            << u"http://h/cal/te%2Fam/"_s << u"http://h/cal/te/am/a.ics"_s << false;
        // The encoded dots take back cal, so the collection is /team/.
        QTest::newRow("encoded dot-dot in the collection")
            << u"http://h/cal/%2E%2E/team/"_s << u"http://h/team/a.ics"_s << true;
        QTest::newRow("without its slash") << u"http://h/cal/team"_s << u"http://h/cal/team/a.ics"_s << true;
        QTest::newRow("the root") << u"http://h/"_s << u"http://h/a.ics"_s << true;
        QTest::newRow("below the root, deeper") << u"http://h/"_s << u"http://h/cal/a.ics"_s << false;
    }

    void memberOfCollection()
    {
        QFETCH(QString, collection);
        QFETCH(QString, item);
        QFETCH(bool, member);
        // Members is built from the collection and then asked about the item; isMember has to give
        // the same answer, so both are checked on each row.
        const Quenor::SyncContainment::Members members { QUrl(collection) };
        QCOMPARE(members.contains(QUrl(item)), member);
        QCOMPARE(Quenor::SyncContainment::isMember(QUrl(item), QUrl(collection)), member);
    }

    void below_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<bool>("below");
        QTest::addColumn<bool>("same");
        QTest::newRow("a calendar") << u"http://h/cal/team/"_s << u"http://h/cal/"_s << true << false;
        QTest::newRow("deeper") << u"http://h/cal/a/b/"_s << u"http://h/cal/"_s << true << false;
        QTest::newRow("the home set itself") << u"http://h/cal/"_s << u"http://h/cal/"_s << false << true;
        QTest::newRow("without its slash") << u"http://h/cal"_s << u"http://h/cal/"_s << false << true;
        QTest::newRow("a sibling") << u"http://h/other/team/"_s << u"http://h/cal/"_s << false << false;
        // /calendar/ begins with the text /cal, but segments are compared whole.
        QTest::newRow("a prefix only") << u"http://h/calendar/"_s << u"http://h/cal/"_s << false << false;
        QTest::newRow("out by dot-dot")
            << u"http://h/cal/../other/"_s << u"http://h/cal/"_s << false << false;
        // Decoded this is /cal/../other/, which lies outside, so it is not below although a
        // segment follows /cal/ in the text.
        QTest::newRow("out behind an encoded slash")
            << u"http://h/cal/..%2Fother/"_s << u"http://h/cal/"_s << false << false;
        // Nothing lies above the root, so however the dots are read the path stays below it.
        QTest::newRow("below the root, however read")
            << u"http://h/..%2F..%2Fcal/"_s << u"http://h/"_s << true << false;
        QTest::newRow("another origin") << u"http://evil/cal/team/"_s << u"http://h/cal/"_s << false << false;
    }

    void below()
    {
        QFETCH(QString, url);
        QFETCH(QString, parent);
        QFETCH(bool, below);
        QFETCH(bool, same);
        // Both answers may be false, as for a sibling, but no row expects both to be true: a URL
        // is not below itself.
        QCOMPARE(Quenor::SyncContainment::isBelow(QUrl(url), QUrl(parent)), below);
        QCOMPARE(Quenor::SyncContainment::isSame(QUrl(url), QUrl(parent)), same);
    }
};

QTEST_GUILESS_MAIN(TestSyncContainment)
#include "tst_synccontainment.moc"
