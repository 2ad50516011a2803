// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
//
// The folder store without a server: its checks of item bodies, its way of
// writing files, its state file of every version and its journal, and what
// it tells the engine of a folder the user changed.

#include "sync/itemcontent_p.h"
#include "sync/vdirfiles_p.h"
#include "sync/vdirstate_p.h"

#include <Quenor/davitem.h>
#include <Quenor/vdirstore.h>

#include <QDataStream>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <sys/stat.h>

using namespace Qt::StringLiterals;
using namespace Quenor;

Q_DECLARE_METATYPE(ItemContent::Kind)

namespace {

const QByteArray event1
    = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:e1\r\nSUMMARY:One\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";

QByteArray readBack(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFileAt(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

qsizetype openDescriptors()
{
    return QDir(u"/proc/self/fd"_s).entryList(QDir::Files | QDir::System).size();
}

} // namespace

class TestVdirStore : public QObject
{
    Q_OBJECT

    const QString m_key = u"http://example.org/cal/"_s;

    // A store at `path` holding one collection "cal", opened.
    std::unique_ptr<VdirStore> openStore(const QString &path, bool *ok)
    {
        auto store = std::make_unique<VdirStore>(path);
        bool busy = false;
        QString error;
        *ok = store->open(VdirStore::ReadWrite, false, &busy, &error);
        if (!*ok)
            qWarning("%s", qPrintable(error));
        return store;
    }
    bool addCalendar(VdirStore &store, LocalCollection *added)
    {
        QString error;
        const LocalCollection wanted { m_key, DavUrl(QUrl(m_key), CalDav), QString(), u"Cal"_s,
            u"#FF0000"_s };
        return store.addCollection(wanted, added, &error);
    }

private Q_SLOTS:
private Q_SLOTS:
    void bodies_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<ItemContent::Kind>("kind");
        QTest::addColumn<QString>("problem"); // a part of the text; empty: accepted

        const QByteArray event = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\n"
                                 "END:VCALENDAR\r\n";
        const QByteArray card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada\r\nEND:VCARD\r\n";
        using K = ItemContent::Kind;
        QTest::newRow("event") << event << K::Calendar << QString();
        QTest::newRow("event, LF and lower case")
            << QByteArray("begin:vcalendar\nend:vcalendar") << K::Calendar << QString();
        QTest::newRow("event with BOM and blank lines")
            << QByteArray("\xEF\xBB\xBF\r\n" + event + "\r\n\r\n") << K::Calendar << QString();
        QTest::newRow("card") << card << K::Contact << QString();
        QTest::newRow("either takes a card") << card << K::Either << QString();
        QTest::newRow("card in a calendar") << card << K::Calendar << u"not iCalendar"_s;
        QTest::newRow("event in an address book") << event << K::Contact << u"not vCard"_s;
        QTest::newRow("empty") << QByteArray() << K::Calendar << u"empty"_s;
        QTest::newRow("white space") << QByteArray(" \r\n\t") << K::Contact << u"empty"_s;
        QTest::newRow("login page") << QByteArray("<!DOCTYPE html><html><body>Sign in</body></html>")
                                    << K::Calendar << u"HTML"_s;
        QTest::newRow("cut off") << event.left(event.size() - 20) << K::Calendar << u"cut off"_s;
        QTest::newRow("plain text") << QByteArray("Service Unavailable") << K::Either << u"not iCalendar"_s;
    }

    void bodies()
    {
        QFETCH(QByteArray, data);
        QFETCH(ItemContent::Kind, kind);
        QFETCH(QString, problem);
        const QString found = ItemContent::downloadProblem(data, kind);
        if (problem.isEmpty())
            QVERIFY2(found.isEmpty(), qPrintable(found));
        else
            QVERIFY2(found.contains(problem), qPrintable(found));
    }

    // A batch that cannot be written leaves neither temporary files nor
    // half-written targets behind; a committed one replaces its targets.
    // A state of version 3 (before sync tokens and home sets) is read, and
    // its CTag dropped: it was kept even after incomplete runs then. The
    // items of states before version 6 were kept by their whole URL; they
    // are kept by their name below the collection now. The current version
    // keeps everything.
    void stateVersions()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"state"_s);
        const QString key = u"http://example.org/cal/"_s;
        const Quenor::DavUrl url(QUrl(key), Quenor::CalDav);
        const Quenor::DavItem item(
            Quenor::DavUrl(QUrl(key + u"a.ics"_s), Quenor::CalDav), u"text/calendar"_s, {}, u"\"1\""_s);
        QByteArray v3;
        {
            QDataStream out(&v3, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_6_4);
            out << quint32(0x514e5253) << quint32(3) << u"http://example.org"_s << quint32(1);
            out << key << url << u"cal"_s << u"Cal"_s << u"ctag-1"_s << u"#ff0000"_s << quint32(1);
            out << key + u"a.ics"_s << item << u"a.ics"_s << QByteArray("hash");
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(v3) == v3.size());
        file.close();

        Vdir::State state;
        QString error;
        QVERIFY2(state.load(path, &error), qPrintable(error));
        QCOMPARE(state.collections.size(), 1);
        Vdir::Collection collection = state.collections.value(key);
        QCOMPARE(collection.folder, u"cal"_s);
        QCOMPARE(collection.ctag, QString());
        QCOMPARE(collection.syncToken, QString());
        QCOMPARE(collection.items.keys(), QStringList { u"a.ics"_s });
        QCOMPARE(collection.items.value(u"a.ics"_s).contentHash, QByteArray("hash"));
        QCOMPARE(collection.items.value(u"a.ics"_s).etag, QByteArray("\"1\""));
        QCOMPARE(collection.items.value(u"a.ics"_s).fileName, u"a.ics"_s);
        // Mirrors of versions before two-way sync were one-way.
        QVERIFY(state.readOnly);
        QVERIFY(!collection.items.value(u"a.ics"_s).stamp.isValid());

        collection.ctag = u"ctag-2"_s;
        collection.items[u"a.ics"_s].stamp = { 12, 1234567890123456789, 1234567890123456790, 42 };
        state.readOnly = false;
        collection.syncToken = u"http://example.org/sync/2"_s;
        state.collections.insert(key, collection);
        state.discoveries.insert(int(Quenor::CalDav), { u"alice"_s, { u"http://example.org/home/"_s } });
        QVERIFY2(state.save(path, &error), qPrintable(error));
        Vdir::State again;
        QVERIFY2(again.load(path, &error), qPrintable(error));
        QCOMPARE(again.collections.value(key).ctag, u"ctag-2"_s);
        QCOMPARE(again.collections.value(key).syncToken, u"http://example.org/sync/2"_s);
        QCOMPARE(again.collections.value(key).items.size(), 1);
        QCOMPARE(again.collections.value(key).items.value(u"a.ics"_s).stamp,
            (VdirFiles::Stamp { 12, 1234567890123456789, 1234567890123456790, 42 }));
        QVERIFY(!again.readOnly);
        QCOMPARE(again.discoveries.value(int(Quenor::CalDav)).user, u"alice"_s);
        QCOMPARE(again.discoveries.value(int(Quenor::CalDav)).homeSets,
            QStringList { u"http://example.org/home/"_s });
    }

    // Version 5: items by their whole URL, a file name each. One below the
    // collection whose file has another name, one elsewhere on the server
    // (kept by its URL), one spelt with the user name the collection's key
    // had. Saved again (version 6) and read back, they are the same.
    // Version 5: items by their whole URL, a file name each. One below the
    // collection whose file has another name, one elsewhere on the server
    // (kept by its URL), one spelt with the user name the collection's key
    // had. Saved again (version 6) and read back, they are the same.
    void stateVersion5()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"state"_s);
        const QString key = u"http://alice@example.org/cal/"_s;
        const Quenor::DavUrl url(QUrl(u"http://example.org/cal/"_s), Quenor::CalDav);
        QByteArray v5;
        {
            QDataStream out(&v5, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_6_4);
            out << quint32(0x514e5253) << quint32(5) << u"http://example.org"_s << quint32(1);
            out << key << url << u"cal"_s << u"Cal"_s << u"ctag-1"_s << u"#ff0000"_s << u"token-1"_s
                << quint32(3);
            out << key + u"a.ics"_s << QByteArray("\"1\"") << u"a-1.ics"_s << QByteArray("hash-a");
            out << u"http://example.org/other/b.ics"_s << QByteArray("\"2\"") << u"b.ics"_s
                << QByteArray("hash-b");
            out << u"http://example.org/cal/c.ics"_s << QByteArray("\"3\"") << u"c.ics"_s
                << QByteArray("hash-c");
            out << quint32(0);
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(v5) == v5.size());
        file.close();

        for (int round = 0; round < 2; ++round) {
            Vdir::State state;
            QString error;
            QVERIFY2(state.load(path, &error), qPrintable(error));
            const Vdir::Collection collection = state.collections.value(key);
            QCOMPARE(collection.syncToken, u"token-1"_s);
            QCOMPARE(collection.items.keys(),
                (QStringList { u"a.ics"_s, u"c.ics"_s, u"http://example.org/other/b.ics"_s }));
            QCOMPARE(collection.items.value(u"a.ics"_s).fileName, u"a-1.ics"_s);
            QCOMPARE(collection.items.value(u"a.ics"_s).etag, QByteArray("\"1\""));
            QCOMPARE(collection.items.value(u"http://example.org/other/b.ics"_s).fileName, u"b.ics"_s);
            QCOMPARE(collection.items.value(u"c.ics"_s).contentHash, QByteArray("hash-c"));
            QCOMPARE(collection.items.value(u"c.ics"_s).fileName, u"c.ics"_s);
            // The unchanged state is not written again (a new file would
            // take the place of the old one).
            const auto inode = [&path] {
                struct stat st;
                return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : ino_t(0);
            };
            const ino_t before = inode();
            QVERIFY2(state.save(path, &error), qPrintable(error));
            QCOMPARE(inode() == before, round == 1);
        }
        QVERIFY(readBack(path) != v5);
    }

    // The key of an item below its collection is its name; any other keeps
    // its URL.
    // The key of an item below its collection is its name; any other keeps
    // its URL.
    void itemKeys_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("key");
        QTest::newRow("below") << u"http://h/cal/a.ics"_s << u"a.ics"_s;
        QTest::newRow("with the user name") << u"http://bob@h/cal/a.ics"_s << u"a.ics"_s;
        QTest::newRow("deeper") << u"http://h/cal/x/a.ics"_s << u"http://h/cal/x/a.ics"_s;
        QTest::newRow("elsewhere") << u"http://h/other/a.ics"_s << u"http://h/other/a.ics"_s;
        QTest::newRow("the collection") << u"http://h/cal/"_s << u"http://h/cal/"_s;
    }

    void itemKeys()
    {
        QFETCH(QString, url);
        QFETCH(QString, key);
        QCOMPARE(Vdir::itemKey(url, Vdir::itemKeyPrefix(u"http://h/cal"_s),
                     Vdir::itemKeyPrefix(u"http://bob@h/cal/"_s)),
            key);
    }

    // New names are written as unnamed files, each holding a descriptor
    // until the commit: every way a batch ends gives them all back.
    // What a run that died left of such a folder goes; folders of the
    // user's, whatever their names, stay.
    void leftoverFolders()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString ours = dir.filePath(u".quenor-tmp-00000000deadbeef"_s);
        QVERIFY(QDir().mkpath(ours));
        QVERIFY(writeFileAt(QDir(ours).filePath(u"a.ics"_s), "a"));
        for (const QString &name :
            { u".quenor-tmp-mine"_s, u"quenor-tmp-00000000deadbeef"_s, u"calendar"_s }) {
            QVERIFY(QDir().mkpath(dir.filePath(name)));
            QVERIFY(writeFileAt(dir.filePath(name + u"/a.ics"_s), "a"));
        }
        VdirFiles::removeLeftoverFolders(dir.path());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
            (QStringList { u".quenor-tmp-mine"_s, u"calendar"_s, u"quenor-tmp-00000000deadbeef"_s }));
    }

    // What a run that died left of its temporary files in a folder goes;
    // anything else stays, a link or a folder of that name too.
    void leftoverFiles()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const QString &name : { u".quenor-tmp-00000000deadbeef"_s, u".quenor-tmp-1"_s, u"a.ics"_s,
                 u".hidden"_s, u"quenor-tmp-2"_s })
            QVERIFY(writeFileAt(dir.filePath(name), "x"));
        QVERIFY(QDir().mkpath(dir.filePath(u".quenor-tmp-folder"_s)));
        QVERIFY(QFile::link(dir.filePath(u"a.ics"_s), dir.filePath(u".quenor-tmp-link"_s)));
        VdirFiles::removeLeftovers(dir.path());
        QCOMPARE(
            QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            (QStringList { u".hidden"_s, u".quenor-tmp-folder"_s, u".quenor-tmp-link"_s, u"a.ics"_s,
                u"quenor-tmp-2"_s }));
    }

    // What a run had the server confirm is applied by the next one, up to
    // a record the kill cut off; records of collections the state does not
    // hold are not.
    void journal()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString key = u"http://example.org/cal/"_s;
        Vdir::State state;
        state.collections[key].items.insert(u"gone.ics"_s, { "\"1\"", u"gone.ics"_s, "h1", {}, {}, false });
        state.collections[key].items.insert(
            u"edited.ics"_s, { "\"2\"", u"edited.ics"_s, "h2", {}, {}, false });
        QString error;
        {
            Vdir::Journal journal(dir.path(), key);
            const Vdir::Item edited { "\"3\"", u"edited.ics"_s, "h3", { 5, 6, 7, 8 }, u"uid-3"_s, false };
            const Vdir::Item added { "\"4\"", u"mine.ics"_s, "h4", {}, {}, true };
            QVERIFY2(journal.record(u"edited.ics"_s, &edited, &error), qPrintable(error));
            QVERIFY(journal.record(u"gone.ics"_s, nullptr, &error));
            QVERIFY(journal.record(u"new.ics"_s, &added, &error));
            Vdir::Journal other(dir.path(), u"http://example.org/unknown/"_s);
            QVERIFY(other.record(u"x.ics"_s, &added, &error));
        }
        const QStringList journals
            = QDir(dir.path()).entryList({ u".quenor-sync.*.journal"_s }, QDir::Hidden | QDir::Files);
        QCOMPARE(journals.size(), 2);
        // A last record cut short, as by a kill in the middle of its write.
        for (const QString &name : journals) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::Append));
            file.write(QByteArray::fromHex("514e524a000000ff"));
        }

        QVERIFY(Vdir::Journal::replayAll(dir.path(), state));
        const auto items = state.collections.value(key).items;
        QCOMPARE(items.keys(), (QStringList { u"edited.ics"_s, u"new.ics"_s }));
        QCOMPARE(items.value(u"edited.ics"_s).etag, QByteArray("\"3\""));
        QCOMPARE(items.value(u"edited.ics"_s).stamp, (VdirFiles::Stamp { 5, 6, 7, 8 }));
        QCOMPARE(items.value(u"new.ics"_s).fileName, u"mine.ics"_s);
        // An intent and a UID come back as they were journaled.
        QVERIFY(items.value(u"new.ics"_s).pending);
        QCOMPARE(items.value(u"edited.ics"_s).uid, u"uid-3"_s);
        QCOMPARE(state.collections.size(), 1);

        // Applied twice (the state saved, the journal not yet gone), the
        // same.
        QVERIFY(Vdir::Journal::replayAll(dir.path(), state));
        QCOMPARE(state.collections.value(key).items.keys(), (QStringList { u"edited.ics"_s, u"new.ics"_s }));
        Vdir::Journal::removeAll(dir.path());
        QVERIFY(!Vdir::Journal::replayAll(dir.path(), state));
    }

    // Which files of a collection folder changed since the last sync: read
    // only where their stamp moved.
    void uploadChecks_data()
    {
        using T = Quenor::DavCollection;
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("types");
        QTest::addColumn<QString>("problem"); // a part of the text; empty: accepted

        const auto calendar = [](const QByteArray &components) -> QByteArray {
            return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:X\r\nBEGIN:STANDARD\r\n"
                   "END:STANDARD\r\nEND:VTIMEZONE\r\n"
                + components + "END:VCALENDAR\r\n";
        };
        const QByteArray event = "BEGIN:VEVENT\r\nUID:1\r\nBEGIN:VALARM\r\nEND:VALARM\r\nEND:VEVENT\r\n";
        const QByteArray todo = "BEGIN:VTODO\r\nUID:2\r\nEND:VTODO\r\n";
        const int any = int(T::Events | T::Todos | T::Journal | T::FreeBusy | T::Calendar);
        const int cal = int(ItemContent::Kind::Calendar);
        QTest::newRow("event, any component") << calendar(event) << cal << any << QString();
        QTest::newRow("event, events only") << calendar(event) << cal << int(T::Events) << QString();
        QTest::newRow("task, events only") << calendar(todo) << cal << int(T::Events) << u"VTODO"_s;
        QTest::newRow("event and task, tasks only")
            << calendar(event + todo) << cal << int(T::Todos) << u"VEVENT"_s;
        QTest::newRow("task, no set named") << calendar(todo) << cal << 0 << QString();
        QTest::newRow("only a time zone") << calendar({}) << cal << any << u"no event"_s;
        QTest::newRow("not iCalendar") << QByteArray("my notes\n") << cal << any << u"iCalendar"_s;
        QTest::newRow("cut off") << calendar(event).left(40) << cal << any << u"iCalendar"_s;
        QTest::newRow("card") << QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c\r\nFN:A\r\nEND:VCARD\r\n")
                              << int(ItemContent::Kind::Contact) << int(T::Contacts) << QString();
        QTest::newRow("event in an address book")
            << calendar(event) << int(ItemContent::Kind::Contact) << int(T::Contacts) << u"vCard"_s;
    }

    void uploadChecks()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, kind);
        QFETCH(int, types);
        QFETCH(QString, problem);
        const QString found = ItemContent::uploadProblem(
            data, ItemContent::Kind(kind), Quenor::DavCollection::ContentTypes::fromInt(types));
        if (problem.isEmpty())
            QVERIFY2(found.isEmpty(), qPrintable(found));
        else
            QVERIFY2(found.contains(problem), qPrintable(found));
    }

    // An item a killed run sent is known again at its place though the
    // server stored it with its lines reordered or folded anew.
    // An item a killed run sent is known again at its place though the
    // server stored it with its lines reordered or folded anew.
    void sameContent_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("same");
        const QByteArray sent = "BEGIN:VEVENT\r\nUID:1\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Lunch with a "
                                "long name\r\nEND:VEVENT\r\n";
        QTest::newRow("identical") << sent << sent << true;
        QTest::newRow("reordered") << sent
                                   << QByteArray("BEGIN:VEVENT\nSUMMARY:Lunch with a long name\nUID:1\n"
                                                 "DTSTAMP:20260101T000000Z\nEND:VEVENT\n")
                                   << true;
        QTest::newRow("folded") << sent
                                << QByteArray(
                                       "BEGIN:VEVENT\r\nUID:1\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Lunch "
                                       "with\r\n  a long name\r\nEND:VEVENT\r\n")
                                << true;
        QTest::newRow("another summary") << sent << QByteArray(sent).replace("Lunch", "Dinner") << false;
        QTest::newRow("a line more") << sent << QByteArray(sent).replace("UID:1\r\n", "UID:1\r\nUID:1\r\n")
                                     << false;
    }

    void sameContent()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, same);
        QCOMPARE(ItemContent::sameContent(a, b), same);
    }

    // Last: the limit cannot be raised again. A batch far bigger than the
    // descriptors the process may hold is still written whole.
    // The UID an item is known by when it moved here or met a 412.
    void uids_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("uid");
        QTest::newRow("event") << event1 << u"e1"_s;
        QTest::newRow("LF only") << QByteArray("BEGIN:VCARD\nUID:c1\nEND:VCARD\n") << u"c1"_s;
        QTest::newRow("folded") << QByteArray("BEGIN:VCARD\r\nUID:abc\r\n def\r\n\tghi\r\nEND:VCARD\r\n")
                                << u"abcdefghi"_s;
        QTest::newRow("with a parameter")
            << QByteArray("BEGIN:VCARD\r\nUID;VALUE=TEXT:p1\r\nEND:VCARD\r\n") << u"p1"_s;
        QTest::newRow("lower case") << QByteArray("begin:vcard\r\nuid:l1\r\nend:vcard\r\n") << u"l1"_s;
        QTest::newRow("another property first")
            << QByteArray("BEGIN:VCARD\r\nUIDX:no\r\nNOTE:UID:no\r\nUID:yes\r\nEND:VCARD\r\n") << u"yes"_s;
        QTest::newRow("none") << QByteArray("BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\n") << QString();
    }
    void uids()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, uid);
        QCOMPARE(ItemContent::uidOf(data), uid);
    }

    // A batch whose stage fails keeps what was staged before it; a committed
    // one replaces its targets with files only the user may read; a file
    // that appears at a new name meanwhile is not replaced, and only that
    // file counts as not committed.
    void batch()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.path();
        QVERIFY(writeFileAt(dir.filePath(u"a.ics"_s), "old"));
        QString error;
        {
            VdirFiles::Batch batch;
            QVERIFY(batch.stage(folder, u"a.ics"_s, "new a", false, &error));
            QVERIFY(!batch.stage(dir.filePath(u"missing"_s), u"c.ics"_s, "c", false, &error));
            QVERIFY2(error.contains(u"No such file"_s), qPrintable(error));
            // Abandoned: the temporary file goes, the target stays.
        }
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList { u"a.ics"_s });
        QCOMPARE(readBack(dir.filePath(u"a.ics"_s)), "old");

        VdirFiles::Batch batch;
        QVERIFY(batch.stage(folder, u"a.ics"_s, "new a", false, &error));
        QVERIFY(batch.stage(folder, u"b.ics"_s, "new b", true, &error));
        QStringList notCommitted;
        QVERIFY(batch.commit(&notCommitted, &error));
        QVERIFY(notCommitted.isEmpty());
        QCOMPARE(batch.placed().size(), qsizetype(2));
        QCOMPARE(readBack(dir.filePath(u"a.ics"_s)), "new a");
        QCOMPARE(readBack(dir.filePath(u"b.ics"_s)), "new b");
        QCOMPARE(QFileInfo(dir.filePath(u"b.ics"_s)).permissions() & (QFile::ReadOther | QFile::ReadGroup),
            QFile::Permissions());

        VdirFiles::Batch late;
        QVERIFY(late.stage(folder, u"a.ics"_s, "newer a", false, &error));
        QVERIFY(late.stage(folder, u"c.ics"_s, "c", true, &error));
        QVERIFY(late.stage(folder, u"d.ics"_s, "d", true, &error));
        QVERIFY(writeFileAt(dir.filePath(u"c.ics"_s), "user's"));
        QVERIFY(!late.commit(&notCommitted, &error));
        QVERIFY2(error.contains(u"appeared"_s), qPrintable(error));
        QCOMPARE(notCommitted, QStringList { folder + u"/c.ics"_s });
        QCOMPARE(readBack(dir.filePath(u"a.ics"_s)), "newer a");
        QCOMPARE(readBack(dir.filePath(u"c.ics"_s)), "user's");
        QCOMPARE(readBack(dir.filePath(u"d.ics"_s)), "d");
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
            (QStringList { u"a.ics"_s, u"b.ics"_s, u"c.ics"_s, u"d.ics"_s }));
    }

    // reopen(): another run in the same store, as a fresh open() would start
    // it (the journal applied, what the last run left unsaved or uncommitted
    // gone) while the lock stays.
    void reopen()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        bool ok = false;
        const auto store = openStore(dir.path(), &ok);
        QVERIFY(ok);
        LocalCollection added;
        QVERIFY(addCalendar(*store, &added));
        QString error;
        QString id = u"kept.ics"_s;
        QByteArray revision;
        QCOMPARE(
            store->write(m_key, &id, QString(), event1, QByteArray(), &revision, &error), LocalStore::Done);
        SyncStateStore *state = store->stateStore();
        state->setSource(u"http://example.org/"_s);
        state->setCollection(
            { m_key, DavUrl(QUrl(m_key), CalDav), u"cal"_s, u"Cal"_s, QString(), QString(), QString() });
        QStringList notCommitted;
        QVERIFY(store->commit(&notCommitted, &error));
        QVERIFY(state->setItem(m_key, { m_key + u"kept.ics"_s, id, "\"1\"", revision, QString(), false },
            SyncStateStore::AtSave, &error));
        QVERIFY2(state->save(&error), qPrintable(error));

        // A run that stopped: one item the server confirmed (journaled), one
        // change never saved, one file written and not committed.
        QVERIFY(state->setItem(m_key,
            { m_key + u"confirmed.ics"_s, u"confirmed.ics"_s, "\"2\"", "h2", QString(), false },
            SyncStateStore::Journaled, &error));
        state->setSource(u"http://example.org/unsaved/"_s);
        QString staged = u"staged.ics"_s;
        QCOMPARE(store->write(m_key, &staged, QString(), event1 + "x", QByteArray(), &revision, &error),
            LocalStore::Done);

        QVERIFY2(store->reopen(&error), qPrintable(error));
        QCOMPARE(store->stateStore(), state);
        QCOMPARE(state->source(), u"http://example.org/"_s);
        QStringList hrefs;
        for (const SyncItemState &item : state->items(m_key))
            hrefs.append(item.href);
        hrefs.sort();
        QCOMPARE(hrefs, (QStringList { m_key + u"confirmed.ics"_s, m_key + u"kept.ics"_s }));
        QCOMPARE(
            QDir(dir.filePath(u"cal"_s)).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name),
            (QStringList { u".collection.json"_s, u"color"_s, u"displayname"_s, u"kept.ics"_s }));
        // The journal is in the state file now.
        QVERIFY(QDir(dir.path())
                    .entryList({ u".quenor-sync.*.journal"_s }, QDir::Hidden | QDir::Files)
                    .isEmpty());

        // Still locked against others.
        VdirStore other(dir.path());
        bool busy = false;
        QVERIFY(!other.open(VdirStore::ReadWrite, false, &busy, &error));
        QVERIFY(busy);
    }

    // Today's state file (version 8, as every quenor before the library's
    // engine wrote it) is read, and its items reach the engine by their URLs.
    void stateVersion8()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QByteArray v8;
        {
            QDataStream out(&v8, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_6_4);
            out << quint32(0x514e5253) << quint32(8) << u"http://example.org"_s << false << quint32(1);
            out << m_key << DavUrl(QUrl(m_key), CalDav) << u"cal"_s << u"Cal"_s << u"ctag-1"_s << u"#FF0000"_s
                << u"token-1"_s << quint32(2);
            out << u"a.ics"_s << QByteArray("\"1\"") << QString() << QByteArray("hash-a") << qint64(3)
                << qint64(4) << qint64(5) << quint64(6);
            out << u"http://example.org/other/b.ics"_s << QByteArray("\"2\"") << u"b.ics"_s
                << QByteArray("hash-b") << qint64(-1) << qint64(0) << qint64(0) << quint64(0);
            out << quint32(1) << qint32(CalDav) << u"alice"_s
                << QStringList { u"http://example.org/home/"_s };
        }
        QVERIFY(writeFileAt(dir.filePath(u".quenor-sync"_s), v8));
        bool ok = false;
        const auto store = openStore(dir.path(), &ok);
        QVERIFY(ok);
        SyncStateStore *state = store->stateStore();
        QVERIFY(!state->readOnly());
        SyncCollectionState collection;
        QVERIFY(state->collection(m_key, &collection));
        QCOMPARE(collection.location, u"cal"_s);
        QCOMPARE(collection.syncToken, u"token-1"_s);
        const QList<SyncItemState> items = state->items(m_key);
        QCOMPARE(items.size(), 2);
        QCOMPARE(items.at(0).href, m_key + u"a.ics"_s);
        QCOMPARE(items.at(0).localId, u"a.ics"_s);
        QCOMPARE(items.at(0).revision, QByteArray("hash-a"));
        QCOMPARE(items.at(1).href, u"http://example.org/other/b.ics"_s);
        QCOMPARE(items.at(1).localId, u"b.ics"_s);
        QVERIFY(!items.at(0).pending);
        QCOMPARE(state->homeSets(CalDav).homeSets, QStringList { u"http://example.org/home/"_s });
        // Written again, it is read the same.
        QString error;
        QVERIFY(state->save(&error));
        Vdir::State again;
        QVERIFY2(again.load(dir.filePath(u".quenor-sync"_s), &error), qPrintable(error));
        QCOMPARE(
            again.collections.value(m_key).items.value(u"a.ics"_s).stamp, (VdirFiles::Stamp { 3, 4, 5, 6 }));
    }

    // A state of version 10 keeps every collection in the one file. It is
    // read as it is; the first collection saved moves all of them to their
    // own files before that file is replaced, so none is lost on the way.
    void stateVersion10()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString a = u"http://example.org/a/"_s;
        const QString b = u"http://example.org/b/"_s;
        QByteArray v10;
        {
            QDataStream out(&v10, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_6_4);
            out << quint32(0x514e5253) << quint32(10) << u"http://example.org"_s << false << quint32(2);
            for (const QString &key : { a, b }) {
                out << key << DavUrl(QUrl(key), CalDav) << key.section(u'/', -2, -2) << u"Cal"_s
                    << u"ctag-1"_s << QString() << u"token-1"_s << quint32(1);
                out << u"x.ics"_s << QByteArray("\"1\"") << QString() << QByteArray("hash-x") << qint64(3)
                    << qint64(4) << qint64(5) << quint64(6) << u"uid-x"_s << false << true << QByteArray();
            }
            out << quint32(1) << qint32(CalDav) << u"alice"_s << QStringList { u"http://example.org/"_s };
        }
        const QString statePath = dir.filePath(u".quenor-sync"_s);
        QVERIFY(writeFileAt(statePath, v10));
        QString error;
        {
            bool ok = false;
            const auto store = openStore(dir.path(), &ok);
            QVERIFY(ok);
            SyncStateStore *state = store->stateStore();
            QCOMPARE(state->collectionKeys(), (QStringList { a, b }));
            QList<SyncItemState> items = state->items(b);
            QCOMPARE(items.size(), 1);
            QCOMPARE(items.at(0).uid, u"uid-x"_s);
            QVERIFY(items.at(0).unconfirmed);
            // Read, not yet written: a dry run or an unchanged store leaves
            // the file as it was.
            QCOMPARE(readBack(statePath), v10);
            SyncItemState item = state->items(a).at(0);
            item.etag = "\"2\"";
            QVERIFY(state->setItem(a, item, SyncStateStore::AtSave, &error));
            QVERIFY2(state->saveCollection(a, &error), qPrintable(error));
        }
        QVERIFY(readBack(statePath) != v10);
        QCOMPARE(QDir(Vdir::State::collectionsFolder(statePath)).entryList(QDir::Files).size(), 2);
        Vdir::State again;
        QVERIFY2(again.load(statePath, &error), qPrintable(error));
        QCOMPARE(again.loadedVersion, quint32(11));
        QCOMPARE(again.collections.keys(), (QStringList { a, b }));
        QCOMPARE(again.collections.value(a).items.value(u"x.ics"_s).etag, QByteArray("\"2\""));
        QCOMPARE(again.collections.value(b).items.value(u"x.ics"_s).etag, QByteArray("\"1\""));
        QCOMPARE(again.collections.value(b).items.value(u"x.ics"_s).stamp, (VdirFiles::Stamp { 3, 4, 5, 6 }));
        QCOMPARE(again.collections.value(b).syncToken, u"token-1"_s);
        QCOMPARE(again.discoveries.value(int(CalDav)).user, u"alice"_s);
    }

    // Each collection has a file of its own: saving one writes that file
    // alone, an unchanged state writes nothing, a collection gone takes its
    // file along, and a damaged file is an error, never an empty collection.
    void collectionFiles()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u".quenor-sync"_s);
        const QString folder = Vdir::State::collectionsFolder(path);
        const QStringList keys { u"http://h/a/"_s, u"http://h/b/"_s, u"http://h/c/"_s };
        Vdir::State state;
        state.source = u"http://h"_s;
        for (const QString &key : keys) {
            Vdir::Collection &collection = state.collections[key];
            collection.url = DavUrl(QUrl(key), CalDav);
            collection.folder = key.section(u'/', -2, -2);
            collection.items.insert(u"x.ics"_s, { "\"1\"", u"x.ics"_s, "h", {}, u"x"_s, false });
        }
        QString error;
        QVERIFY2(state.save(path, &error), qPrintable(error));
        const auto fileOf = [&folder](const QString &key) {
            return QDir(folder).filePath(Vdir::State::collectionFileName(key));
        };
        const auto inodes = [&] {
            QList<ino_t> all;
            for (const QString &file : { path, fileOf(keys[0]), fileOf(keys[1]), fileOf(keys[2]) }) {
                struct stat st = {};
                all.append(::stat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_ino : ino_t(0));
            }
            return all;
        };
        const QList<ino_t> first = inodes();
        QVERIFY(!first.contains(ino_t(0)));

        QVERIFY(state.save(path, &error));
        QVERIFY(state.saveCollection(path, keys[1], &error));
        QCOMPARE(inodes(), first);

        state.collections[keys[1]].ctag = u"ctag-2"_s;
        QVERIFY2(state.saveCollection(path, keys[1], &error), qPrintable(error));
        QList<ino_t> now = inodes();
        QVERIFY(now[2] != first[2]);
        QCOMPARE(now[0], first[0]);
        QCOMPARE(now[1], first[1]);
        QCOMPARE(now[3], first[3]);

        state.collections.remove(keys[2]);
        QVERIFY(state.saveCollection(path, keys[2], &error));
        QVERIFY(!QFile::exists(fileOf(keys[2])));
        state.discoveries.insert(int(CalDav), { u"alice"_s, { u"http://h/"_s } });
        state.credentialSchemes.insert(u"http://h:80"_s, u"basic"_s);
        QVERIFY(state.saveCollection(path, keys[0], &error));
        QVERIFY(inodes()[0] != first[0]);
        QCOMPARE(inodes()[1], first[1]);

        Vdir::State again;
        QVERIFY2(again.load(path, &error), qPrintable(error));
        QCOMPARE(again.collections.keys(), keys.mid(0, 2));
        QCOMPARE(again.collections.value(keys[1]).ctag, u"ctag-2"_s);
        QCOMPARE(again.discoveries.value(int(CalDav)).homeSets, QStringList { u"http://h/"_s });
        QCOMPARE(again.credentialSchemes, (QMap<QString, QString> { { u"http://h:80"_s, u"basic"_s } }));

        // Rebuilt from nothing: what is not found again goes with the first save.
        again.clear(path);
        again.collections.insert(keys[0], state.collections.value(keys[0]));
        QVERIFY(again.saveCollection(path, keys[0], &error));
        QVERIFY(QFile::exists(fileOf(keys[0])));
        QVERIFY(!QFile::exists(fileOf(keys[1])));

        const QByteArray whole = readBack(fileOf(keys[0]));
        QVERIFY(writeFileAt(fileOf(keys[0]), whole.left(whole.size() - 3)));
        QVERIFY(!again.load(path, &error));
        QVERIFY2(error.contains(u"damaged"_s), qPrintable(error));
    }

    // A new collection's folder appears whole at the commit that ends its
    // sync; before, or when the store goes first, neither it nor its hidden
    // one is left once the store is opened again.
    // A state saved while a new folder waits for its place (as another
    // collection's end saves it) keeps none of it: after a kill its items
    // would be taken for deleted here. Once the folder is there, they are
    // kept. Another collection's save that writes the whole state (the
    // first after a rebuild or an older version's state) leaves it out too.
    void stateWhileFolderWaits_data()
    {
        QTest::addColumn<bool>("byAnother");
        QTest::newRow("the state's save") << false;
        QTest::newRow("another collection's whole save") << true;
    }
    void stateWhileFolderWaits()
    {
        QFETCH(bool, byAnother);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const bool placed : { false, true }) {
            {
                auto store = std::make_unique<VdirStore>(dir.path());
                bool busy = false;
                QString openError;
                QVERIFY2(
                    store->open(VdirStore::ReadWrite, byAnother, &busy, &openError), qPrintable(openError));
                LocalCollection added;
                QVERIFY(addCalendar(*store, &added));
                QString error;
                QStringList notCommitted;
                for (int i = 0; i < 3; ++i) {
                    QString id;
                    QByteArray revision;
                    QCOMPARE(store->write(
                                 m_key, &id, u"e%1.ics"_s.arg(i), event1, QByteArray(), &revision, &error),
                        LocalStore::Done);
                    QVERIFY(store->commit(&notCommitted, &error));
                    QVERIFY(store->stateStore()->setItem(m_key,
                        { m_key + id, id, "\"1\"", revision, u"e1"_s, false }, SyncStateStore::AtSave,
                        &error));
                }
                if (placed) {
                    store->stateStore()->setCollection({ m_key, DavUrl(QUrl(m_key), CalDav), u"cal"_s,
                        u"Cal"_s, QString(), QString(), QString() });
                    QVERIFY(store->commit(&notCommitted, &error));
                }
                if (byAnother)
                    QVERIFY(store->stateStore()->saveCollection(u"http://h/other/"_s, &error));
                else
                    QVERIFY(store->stateStore()->save(&error));
                // Killed here.
            }
            bool ok = false;
            const auto reopened = openStore(dir.path(), &ok);
            QVERIFY(ok);
            QCOMPARE(QFile::exists(dir.filePath(u"cal"_s)), placed);
            QCOMPARE(reopened->stateStore()->items(m_key).size(), placed ? 3 : 0);
        }
    }

    void newFolder_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("committed") << u"commit"_s;
        QTest::newRow("committed empty") << u"empty"_s;
        QTest::newRow("abandoned") << u"abandon"_s;
        QTest::newRow("a folder in the way") << u"in the way"_s;
    }
    void newFolder()
    {
        QFETCH(QString, end);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath(u"cal"_s);
        {
            bool ok = false;
            const auto store = openStore(dir.path(), &ok);
            QVERIFY(ok);
            LocalCollection added;
            QVERIFY(addCalendar(*store, &added));
            QCOMPARE(added.location, u"cal"_s);
            QString error;
            if (end != u"empty"_s) {
                QList<std::pair<QString, QByteArray>> written;
                for (int i = 0; i < 30; ++i) {
                    QString id;
                    QByteArray revision;
                    QCOMPARE(store->write(
                                 m_key, &id, u"e%1.ics"_s.arg(i), event1, QByteArray(), &revision, &error),
                        LocalStore::Done);
                    written.append({ id, revision });
                }
                // As the engine records a batch of downloads: committed, then
                // recorded; the folder appears at the commit that ends the run.
                QStringList notCommitted;
                QVERIFY(store->commit(&notCommitted, &error));
                for (const auto &[id, revision] : std::as_const(written)) {
                    QVERIFY(store->stateStore()->setItem(m_key,
                        { m_key + id, id, "\"1\"", revision, u"e1"_s, false }, SyncStateStore::AtSave,
                        &error));
                }
            }
            QVERIFY(!QFile::exists(folder));
            if (end == u"abandon"_s)
                return;
            if (end == u"in the way"_s) {
                QVERIFY(QDir().mkdir(folder));
                QVERIFY(writeFileAt(QDir(folder).filePath(u"mine.ics"_s), "user's"));
            }
            store->stateStore()->setCollection(
                { m_key, DavUrl(QUrl(m_key), CalDav), u"cal"_s, u"Cal"_s, QString(), QString(), QString() });
            QStringList notCommitted;
            QCOMPARE(store->commit(&notCommitted, &error), end != u"in the way"_s);
            QVERIFY(store->stateStore()->save(&error));
        }
        bool ok = false;
        const auto reopened = openStore(dir.path(), &ok);
        QVERIFY(ok);
        const QStringList entries
            = QDir(dir.path()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
        // (Beside it only the folder of the collections' states.)
        QCOMPARE(
            entries, end == u"abandon"_s ? QStringList() : (QStringList { u".quenor-sync.d"_s, u"cal"_s }));
        const QStringList files = QDir(folder).entryList(QDir::Files);
        if (end == u"in the way"_s)
            QCOMPARE(files, QStringList { u"mine.ics"_s });
        else if (end == u"commit"_s)
            QCOMPARE(files.size(), 32); // 30 items, displayname, color
        else if (end == u"empty"_s)
            QCOMPARE(files, (QStringList { u"color"_s, u"displayname"_s }));
        if (end != u"abandon"_s && end != u"in the way"_s)
            QVERIFY(QFile::exists(QDir(folder).filePath(u".collection.json"_s)));
        if (end == u"commit"_s) {
            // The files were stamped as written: the next run need read none
            // of them.
            Vdir::State state;
            QString error;
            QVERIFY2(state.load(dir.filePath(u".quenor-sync"_s), &error), qPrintable(error));
            const Vdir::Item written = state.collections.value(m_key).items.value(u"e7.ics"_s);
            QVERIFY(written.stamp.isValid());
            VdirFiles::Stamp now;
            QCOMPARE(VdirFiles::kindOf(QDir(folder).filePath(u"e7.ics"_s), &now), VdirFiles::Kind::File);
            QCOMPARE(written.stamp, now);
        }
    }

    // What the store tells the engine of a folder the user changed: every
    // item file with the hash of its bytes, read only where its stamp moved;
    // a link or folder in a tracked item's place as unchanged (it is the
    // user's); links, folders, hidden files and other kinds never as new.
    // Changes go through only at the revision the engine saw.
    void entriesAndChanges()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        bool ok = false;
        const auto store = openStore(dir.path(), &ok);
        QVERIFY(ok);
        LocalCollection added;
        QVERIFY(addCalendar(*store, &added));
        QString error;
        QByteArray same;
        QByteArray edited;
        QByteArray linked;
        for (const auto &[name, revision] : { std::pair { u"same.ics"_s, &same },
                 std::pair { u"edited.ics"_s, &edited }, std::pair { u"linked.ics"_s, &linked } }) {
            QString id = name;
            QCOMPARE(
                store->write(m_key, &id, QString(), event1 + name.toUtf8(), QByteArray(), revision, &error),
                LocalStore::Done);
        }
        store->stateStore()->setCollection(
            { m_key, DavUrl(QUrl(m_key), CalDav), u"cal"_s, u"Cal"_s, QString(), QString(), QString() });
        QStringList notCommitted;
        QVERIFY(store->commit(&notCommitted, &error));
        for (const auto &[name, revision] : { std::pair { u"same.ics"_s, same },
                 std::pair { u"edited.ics"_s, edited }, std::pair { u"linked.ics"_s, linked } }) {
            QVERIFY(store->stateStore()->setItem(m_key,
                { m_key + name, name, "\"1\"", revision, QString(), false }, SyncStateStore::AtSave, &error));
        }
        const QDir folder(dir.filePath(u"cal"_s));
        QVERIFY(writeFileAt(folder.filePath(u"edited.ics"_s), event1 + "changed"));
        QVERIFY(QFile::remove(folder.filePath(u"linked.ics"_s)));
        QVERIFY(QFile::link(folder.filePath(u"same.ics"_s), folder.filePath(u"linked.ics"_s)));
        QVERIFY(writeFileAt(folder.filePath(u"new.ics"_s), event1));
        QVERIFY(writeFileAt(folder.filePath(u".hidden.ics"_s), event1));
        QVERIFY(writeFileAt(folder.filePath(u"card.vcf"_s), "a card in a calendar"));
        QVERIFY(folder.mkdir(u"folder.ics"_s));
        QVERIFY(QFile::link(folder.filePath(u"same.ics"_s), folder.filePath(u"link.ics"_s)));

        QList<LocalEntry> entries;
        QVERIFY(store->entries(m_key, &entries, &error));
        QHash<QString, QByteArray> found;
        for (const LocalEntry &entry : entries)
            found.insert(entry.id, entry.revision);
        QStringList ids = found.keys();
        ids.sort();
        QCOMPARE(ids, (QStringList { u"edited.ics"_s, u"linked.ics"_s, u"new.ics"_s, u"same.ics"_s }));
        QCOMPARE(found.value(u"same.ics"_s), same);
        QCOMPARE(found.value(u"linked.ics"_s), linked);
        QCOMPARE(found.value(u"edited.ics"_s), VdirFiles::contentHash(event1 + "changed"));
        QCOMPARE(found.value(u"new.ics"_s), VdirFiles::contentHash(event1));

        // Compare-and-swap: at another revision, missing, or not a plain file,
        // nothing is written or removed.
        QString id = u"edited.ics"_s;
        QByteArray revision;
        QCOMPARE(store->write(m_key, &id, QString(), "over", edited, &revision, &error),
            LocalStore::RevisionMismatch);
        QCOMPARE(store->remove(m_key, u"edited.ics"_s, edited, &error), LocalStore::RevisionMismatch);
        id = u"gone.ics"_s;
        QCOMPARE(store->write(m_key, &id, QString(), "over", same, &revision, &error), LocalStore::Missing);
        id = u"linked.ics"_s;
        QCOMPARE(store->write(m_key, &id, QString(), "over", linked, &revision, &error), LocalStore::NotOurs);
        QCOMPARE(store->remove(m_key, u"linked.ics"_s, linked, &error), LocalStore::NotOurs);
        QByteArray data;
        QCOMPARE(store->read(m_key, u"linked.ics"_s, &data, &revision, &error), LocalStore::NotOurs);
        QVERIFY(data.isEmpty()); // never read through a link
        // A new item whose name the user's file has: a name of its own; one
        // holding exactly the same bytes: that file.
        id.clear();
        QCOMPARE(store->write(m_key, &id, u"new.ics"_s, event1 + "other", QByteArray(), &revision, &error),
            LocalStore::Done);
        QVERIFY(id != u"new.ics"_s && id.endsWith(u".ics"_s));
        QString adopted;
        QCOMPARE(store->write(m_key, &adopted, u"new.ics"_s, event1, QByteArray(), &revision, &error),
            LocalStore::Done);
        QCOMPARE(adopted, u"new.ics"_s);
        QCOMPARE(store->remove(m_key, u"edited.ics"_s, VdirFiles::contentHash(event1 + "changed"), &error),
            LocalStore::Done);
        QVERIFY(store->commit(&notCommitted, &error));
        QVERIFY(!QFile::exists(folder.filePath(u"edited.ics"_s)));
        QVERIFY(QFileInfo(folder.filePath(u"linked.ics"_s)).isSymLink());
        QCOMPARE(readBack(folder.filePath(id)), event1 + "other");

        // Stamped, an unchanged file is not read again: what the state holds
        // for it stands, until it is written again (also at the same size).
        QVERIFY(store->stateStore()->setItem(m_key,
            { m_key + u"same.ics"_s, u"same.ics"_s, "\"1\"", same, QString(), false }, SyncStateStore::AtSave,
            &error));
        QVERIFY(store->stateStore()->save(&error));
        const auto stateItems = store->stateStore()->items(m_key);
        QVERIFY(std::any_of(stateItems.cbegin(), stateItems.cend(), [](const SyncItemState &item) {
            return item.localId == u"same.ics"_s;
        }));
        QVERIFY(store->entries(m_key, &entries, &error));
        QVERIFY(writeFileAt(folder.filePath(u"same.ics"_s), (event1 + u"same.ics"_s.toUtf8()).toLower()));
        QVERIFY(store->entries(m_key, &entries, &error));
        for (const LocalEntry &entry : std::as_const(entries)) {
            if (entry.id == u"same.ics"_s)
                QVERIFY(entry.revision != same);
        }
    }

    // A folder whose state was lost (rebuilt, restored) keeps its files: the
    // collection takes its folder again by the URL in its metadata, and an
    // item arriving under another name takes the file that holds exactly it
    // (once; a second copy gets a name of its own).
    void adoptUntracked()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir(u"mine"_s));
        QVERIFY(
            writeFileAt(dir.filePath(u"mine/.collection.json"_s), "{\"url\": \"" + m_key.toUtf8() + "\"}"));
        QVERIFY(writeFileAt(dir.filePath(u"mine/Meeting notes.ics"_s), event1));
        bool ok = false;
        const auto store = openStore(dir.path(), &ok);
        QVERIFY(ok);
        LocalCollection added;
        QVERIFY(addCalendar(*store, &added));
        QCOMPARE(added.location, u"mine"_s);
        QString error;
        QString id;
        QByteArray revision;
        QCOMPARE(store->write(m_key, &id, u"1234-abcd.ics"_s, event1, QByteArray(), &revision, &error),
            LocalStore::Done);
        QCOMPARE(id, u"Meeting notes.ics"_s);
        QString second;
        QCOMPARE(store->write(m_key, &second, u"1234-abcd.ics"_s, event1, QByteArray(), &revision, &error),
            LocalStore::Done);
        QCOMPARE(second, u"1234-abcd.ics"_s);
    }

    // A folder of the user's own that bears a new collection's name (no
    // metadata naming the collection) is left alone: the collection gets a
    // folder of its own, and the user's files are none of its entries.
    void ownFolderWithTheName()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir(u"cal"_s));
        QVERIFY(writeFileAt(dir.filePath(u"cal/mine.ics"_s), event1));
        bool ok = false;
        const auto store = openStore(dir.path(), &ok);
        QVERIFY(ok);
        LocalCollection added;
        QVERIFY(addCalendar(*store, &added));
        QVERIFY2(added.location != u"cal"_s, qPrintable(added.location));
        QString error;
        QList<LocalEntry> entries;
        QVERIFY(store->entries(m_key, &entries, &error));
        QVERIFY(entries.isEmpty());
        QStringList notCommitted;
        QVERIFY(store->commit(&notCommitted, &error));
        QCOMPARE(QDir(dir.filePath(u"cal"_s)).entryList(QDir::Files | QDir::Hidden),
            QStringList { u"mine.ics"_s });
    }

    // The losing version of a conflict: below .conflicts/, at the item's
    // path, with the time before the extension; an earlier copy is never
    // replaced.
    void conflictCopies()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        bool ok = false;
        const auto store = openStore(dir.path(), &ok);
        QVERIFY(ok);
        LocalCollection added;
        QVERIFY(addCalendar(*store, &added));
        QString error;
        const QString first = store->keepConflictCopy(m_key, u"lunch.ics"_s, "mine", &error);
        const QString second = store->keepConflictCopy(m_key, u"lunch.ics"_s, "mine again", &error);
        QVERIFY2(
            first.startsWith(u".conflicts/cal/lunch."_s) && first.endsWith(u"Z.ics"_s), qPrintable(first));
        QVERIFY(second != first);
        QCOMPARE(readBack(dir.filePath(first)), "mine");
        QCOMPARE(readBack(dir.filePath(second)), "mine again");
    }

    // Last: the limit cannot be raised again. A batch far bigger than the
    // descriptors the process may hold is still written whole.
    void lowDescriptorLimit()
    {
        struct rlimit limit
        {
            700, 700
        };
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const qsizetype descriptors = openDescriptors();
        const int count = 2000;
        VdirFiles::Batch batch;
        QString error;
        for (int i = 0; i < count; ++i)
            QVERIFY2(batch.stage(dir.path(), u"%1.vcf"_s.arg(i), QByteArray::number(i), true, &error),
                qPrintable(error));
        QStringList notCommitted;
        QVERIFY2(batch.commit(&notCommitted, &error), qPrintable(error));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), count);
        QCOMPARE(readBack(dir.filePath(u"1999.vcf"_s)), "1999");
        QCOMPARE(openDescriptors(), descriptors);
    }
};

QTEST_GUILESS_MAIN(TestVdirStore)
#include "tst_vdirstore.moc"
