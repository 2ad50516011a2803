// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The etag cache decides which listed items count as changed and which known
// items count as gone; each operation touches only its own half of the state.
#include <Quenor/etagcache.h>

#include "jobs/etagcache_p.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;

// The tests drive a cache with two parts: etags stored by key, and marks on keys that are out of
// date. They pin down what setEtag(), setEtagInternal(), markAsChanged() and removeEtag() do to
// each part, then read the result back through the query methods. Every test builds its own cache,
// so none depends on another having run first.
class TestEtagCache : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void emptyCache();
    void etagComparison_data();
    void etagComparison();
    void replacingKeepsOneEntry();
    void marksAndEtagsAreIndependent();
    void removeClearsBoth();
    void urlsAreSortedByCodeUnit();
    void etagMapIsASnapshot();
    void metaObjectAndOwnership();
};

void TestEtagCache::emptyCache()
{
    EtagCache cache;
    const QString key = u"http://127.0.0.1/cal/a.ics"_s;
    QVERIFY(!cache.contains(key));
    QVERIFY(cache.etagChanged(key, u"\"1\""_s));
    // An unknown key counts as changed even against a null etag, so a missing entry is not the
    // same as an entry with an empty etag.
    QVERIFY(cache.etagChanged(key, QString()));
    QVERIFY(!cache.isOutOfDate(key));
    QVERIFY(cache.urls().isEmpty());
    QVERIFY(cache.changedRemoteIds().isEmpty());
}

void TestEtagCache::etagComparison_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("seen");
    QTest::addColumn<bool>("changed");
    QTest::newRow("same") << u"\"abc\""_s << u"\"abc\""_s << false;
    QTest::newRow("different") << u"\"abc\""_s << u"\"abd\""_s << true;
    QTest::newRow("letter case") << u"\"abc\""_s << u"\"ABC\""_s << true;
    QTest::newRow("quotes") << u"\"abc\""_s << u"abc"_s << true;
    // Etags are compared as plain strings: the weak form W/"abc" differs from "abc", just as a
    // missing quote or another letter case does.
    QTest::newRow("weak prefix") << u"\"abc\""_s << u"W/\"abc\""_s << true;
    QTest::newRow("both empty") << QString() << QString() << false;
    // QString treats empty and null as equal, so this pair counts as unchanged.
    QTest::newRow("empty and null") << u""_s << QString() << false;
    QTest::newRow("empty stored, seen one") << QString() << u"\"1\""_s << true;
}

void TestEtagCache::etagComparison()
{
    QFETCH(QString, stored);
    QFETCH(QString, seen);
    QFETCH(bool, changed);
    EtagCache cache;
    const QString key = u"http://127.0.0.1/cal/a.ics"_s;
    cache.setEtag(key, stored);
    // Holds for the rows with an empty stored etag too: storing one still makes the key known.
    QVERIFY(cache.contains(key));
    QCOMPARE(cache.etagChanged(key, seen), changed);
    // Another key is still unknown.
    QVERIFY(cache.etagChanged(u"http://127.0.0.1/cal/b.ics"_s, stored));
}

void TestEtagCache::replacingKeepsOneEntry()
{
    EtagCache cache;
    cache.setEtag(u"k"_s, u"1"_s);
    cache.setEtag(u"k"_s, u"2"_s);
    // Both setters write to the same entry, so after "1", "2" and "3" there is one key left and
    // only "3" matches.
    cache.setEtagInternal(u"k"_s, u"3"_s);
    QCOMPARE(cache.urls(), QStringList { u"k"_s });
    QVERIFY(!cache.etagChanged(u"k"_s, u"3"_s));
    QVERIFY(cache.etagChanged(u"k"_s, u"2"_s));
}

void TestEtagCache::marksAndEtagsAreIndependent()
{
    EtagCache cache;
    // A mark on a key without etag.
    cache.markAsChanged(u"only-marked"_s);
    // Marking twice must not list the key twice, which the comparison with changedRemoteIds()
    // below shows.
    cache.markAsChanged(u"only-marked"_s);
    QVERIFY(cache.isOutOfDate(u"only-marked"_s));
    QVERIFY(!cache.contains(u"only-marked"_s));
    QCOMPARE(cache.changedRemoteIds(), QStringList { u"only-marked"_s });
    QVERIFY(cache.urls().isEmpty());

    // setEtag clears the mark, setEtagInternal keeps it.
    cache.markAsChanged(u"a"_s);
    cache.setEtag(u"a"_s, u"1"_s);
    QVERIFY(!cache.isOutOfDate(u"a"_s));
    cache.markAsChanged(u"b"_s);
    cache.setEtagInternal(u"b"_s, u"1"_s);
    QVERIFY(cache.isOutOfDate(u"b"_s));
    // The mark does not make a matching etag count as changed.
    QVERIFY(!cache.etagChanged(u"b"_s, u"1"_s));

    // The ids are sorted first because the test does not rely on the order in which
    // changedRemoteIds() returns them.
    QStringList marked = cache.changedRemoteIds();
    marked.sort();
    // "a" is absent since setEtag() cleared its mark; "b" kept its mark through setEtagInternal().
    QCOMPARE(marked, (QStringList { u"b"_s, u"only-marked"_s }));
}

void TestEtagCache::removeClearsBoth()
{
    EtagCache cache;
    cache.setEtag(u"a"_s, u"1"_s);
    // The mark has to come after setEtag(), which would clear it; otherwise removeEtag() would
    // have no mark to remove and the test would prove less.
    cache.markAsChanged(u"a"_s);
    cache.setEtag(u"b"_s, u"2"_s);
    cache.removeEtag(u"a"_s);
    QVERIFY(!cache.contains(u"a"_s));
    QVERIFY(!cache.isOutOfDate(u"a"_s));
    QVERIFY(cache.changedRemoteIds().isEmpty());
    // Removing what is not there changes nothing.
    cache.removeEtag(u"missing"_s);
    QCOMPARE(cache.urls(), QStringList { u"b"_s });
    QVERIFY(!cache.etagChanged(u"b"_s, u"2"_s));
}

void TestEtagCache::urlsAreSortedByCodeUnit()
{
    EtagCache cache;
    cache.setEtag(u"b"_s, u"1"_s);
    cache.setEtag(u"a"_s, u"1"_s);
    cache.setEtagInternal(u"B"_s, u"1"_s);
    // Upper case sorts first by code unit: B is 0x42, a is 0x61 and b is 0x62. The keys go in as
    // b, a, B, so insertion order would fail here.
    QCOMPARE(cache.urls(), (QStringList { u"B"_s, u"a"_s, u"b"_s }));
}

void TestEtagCache::etagMapIsASnapshot()
{
    EtagCache cache;
    cache.setEtag(u"a"_s, u"1"_s);
    cache.setEtag(u"b"_s, u"2"_s);
    const QHash<QString, QString> snapshot = EtagCachePrivate::etagMap(cache);
    // One overwrite, one removal and one addition: a map that followed the cache would differ from
    // the expected one in all three keys.
    cache.setEtag(u"a"_s, u"changed"_s);
    cache.removeEtag(u"b"_s);
    cache.setEtag(u"c"_s, u"3"_s);
    const QHash<QString, QString> expected { { u"a"_s, u"1"_s }, { u"b"_s, u"2"_s } };
    QCOMPARE(snapshot, expected);
    // A fresh call sees the new value, so the cache did change while the snapshot stayed as it
    // was.
    QCOMPARE(EtagCachePrivate::etagMap(cache).value(u"a"_s), u"changed"_s);
}

void TestEtagCache::metaObjectAndOwnership()
{
    auto *parent = new QObject;
    auto *cache = new EtagCache(parent);
    QCOMPARE(cache->metaObject()->className(), "Quenor::EtagCache");
    // The spy must be connected before the parent is deleted. Afterwards both raw pointers dangle
    // and only the spy may be read.
    QSignalSpy destroyed(cache, &QObject::destroyed);
    delete parent;
    QCOMPARE(destroyed.count(), 1);
}

QTEST_GUILESS_MAIN(TestEtagCache)
#include "tst_etagcache.moc"
