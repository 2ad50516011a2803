// The sync's checks of item bodies, its way of writing files and its state
// file, without a server.

#include "../../tools/quenor/sync/itembody.cpp"
#include "../../tools/quenor/sync/localchanges.cpp"
#include "../../tools/quenor/sync/mirrorfiles.cpp"
#include "../../tools/quenor/sync/syncjournal.cpp"
#include "../../tools/quenor/sync/syncstate.cpp"
#include "../../tools/quenor/sync/uploadcheck.cpp"

#include <QDataStream>

#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

using namespace Qt::StringLiterals;

// Makes the enum known to Qt's meta-type system, through which a data table stores its cells and
// QFETCH reads them back.
Q_DECLARE_METATYPE(ItemBody::Kind)

class TestSyncFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test finds this table by its name: bodies() plus "_data". A row streams its cells in the
    // order of the columns and with their exact types, which is why even an empty text is written
    // as QString().
    void bodies_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<ItemBody::Kind>("kind");
        QTest::addColumn<QString>("problem"); // a part of the text; empty: accepted

        // The length of the closing lines matters to the "cut off" row below, which counts back
        // from the end.
        const QByteArray event = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\n"
                                 "END:VCALENDAR\r\n";
        const QByteArray card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada\r\nEND:VCARD\r\n";
        using K = ItemBody::Kind;
        QTest::newRow("event") << event << K::Calendar << QString();
        // Has no line end after its last line and nothing between begin and end; both are
        // accepted, as is LF in place of CRLF.
        QTest::newRow("event, LF and lower case")
            << QByteArray("begin:vcalendar\nend:vcalendar") << K::Calendar << QString();
        QTest::newRow("event with BOM and blank lines")
            << QByteArray("\xEF\xBB\xBF\r\n" + event + "\r\n\r\n") << K::Calendar << QString();
        QTest::newRow("card") << card << K::Contact << QString();
        QTest::newRow("either takes a card") << card << K::Either << QString();
        // The expected words are matched as they stand, case included, so rewording a message of
        // ItemBody::problem() means changing them here too.
        QTest::newRow("card in a calendar") << card << K::Calendar << u"not iCalendar"_s;
        QTest::newRow("event in an address book") << event << K::Contact << u"not vCard"_s;
        QTest::newRow("empty") << QByteArray() << K::Calendar << u"empty"_s;
        QTest::newRow("white space") << QByteArray(" \r\n\t") << K::Contact << u"empty"_s;
        // Asked for a calendar, a web page could pass as merely "not iCalendar"; the row insists
        // on the more telling message.
        QTest::newRow("login page") << QByteArray("<!DOCTYPE html><html><body>Sign in</body></html>")
                                    << K::Calendar << u"HTML"_s;
        // The last 20 bytes are the 15 of "END:VCALENDAR" with its CRLF and 5 of the line before,
        // so the data stops in the middle of "END:VEVENT". The start is still that of a calendar,
        // so this is told from the missing end.
        QTest::newRow("cut off") << event.left(event.size() - 20) << K::Calendar << u"cut off"_s;
        QTest::newRow("plain text") << QByteArray("Service Unavailable") << K::Either << u"not iCalendar"_s;
    }

    void bodies()
    {
        QFETCH(QByteArray, data);
        QFETCH(ItemBody::Kind, kind);
        QFETCH(QString, problem);
        // An empty result means the body is accepted; anything else is the text of the objection.
        const QString found = ItemBody::problem(data, kind);
        // The two cases are kept apart because contains() is true for an empty text: without the
        // first branch, a row that expects acceptance would pass whatever was found.
        if (problem.isEmpty())
            QVERIFY2(found.isEmpty(), qPrintable(found));
        else
            QVERIFY2(found.contains(problem), qPrintable(found));
    }

    // A batch that cannot be written leaves neither temporary files nor
    // half-written targets behind; a committed one replaces its targets.
    void batch()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.path();
        // Old content under one of the target names lets the test tell a target left alone from
        // one replaced.
        QVERIFY(writeFileAt(dir.filePath(u"a.ics"_s), "old"));
        {
            // The block ends the batch's life before the folder is listed, so whatever its
            // destructor has to clear away is covered by the check too.
            MirrorFiles::Batch batch;
            QString error;
            QVERIFY(batch.stage(folder, u"a.ics"_s, "new a", &error));
            QVERIFY(batch.stage(folder, u"b.ics"_s, "new b", &error));
            // A folder that is not there fails the whole batch: at once, or
            // at the commit, as the files are written on a thread of their own.
            if (batch.stage(dir.filePath(u"missing"_s), u"c.ics"_s, "c", &error))
                QVERIFY(!batch.commit(&error));
            // The error may come from stage() or from commit(), whichever noticed first; both have
            // to pass on the system's own reason.
            QVERIFY2(error.contains(u"No such file"_s), qPrintable(error));
            // A failure empties the batch: the two files staged without trouble are dropped along
            // with the third, and nothing has been renamed.
            QCOMPARE(batch.size(), 0);
            QCOMPARE(batch.committed(), 0);
            // The names outlive the files: size() is 0 by now, yet the caller can still learn
            // which targets were not written.
            const QStringList lost = batch.notCommitted();
            QVERIFY2(lost.contains(dir.filePath(u"a.ics"_s)) && lost.contains(dir.filePath(u"b.ics"_s)),
                qPrintable(lost.join(u", "_s)));
            // With nothing staged any more, a commit has nothing to do and succeeds; the earlier
            // failure does not stick to the batch.
            QVERIFY(batch.commit(&error));
        }
        // Hidden files are listed as well, so a temporary file with a leading dot would show up
        // here. b.ics must be missing, as it did not exist before.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList { u"a.ics"_s });
        QCOMPARE(*MirrorFiles::readFile(dir.filePath(u"a.ics"_s)), "old");

        MirrorFiles::Batch batch;
        QString error;
        // Without NewName a target may exist or not: a.ics is replaced here and b.ics is created
        // by the same kind of call.
        QVERIFY(batch.stage(folder, u"a.ics"_s, "new a", &error));
        QVERIFY(batch.stage(folder, u"b.ics"_s, "new b", &error));
        QVERIFY(batch.commit(&error));
        QCOMPARE(batch.committed(), qsizetype(2));
        QCOMPARE(*MirrorFiles::readFile(dir.filePath(u"a.ics"_s)), "new a");
        QCOMPARE(*MirrorFiles::readFile(dir.filePath(u"b.ics"_s)), "new b");
        // The mask keeps just the read bits of group and others, and both must be off. The owner's
        // bits are not looked at.
        QCOMPARE(QFileInfo(dir.filePath(u"b.ics"_s)).permissions() & (QFile::ReadOther | QFile::ReadGroup),
            QFile::Permissions());
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 2);

        // A file that takes a new name after it was staged is not replaced:
        // the commit fails there, and what follows is not renamed either.
        MirrorFiles::Batch late;
        // The order of staging is the order of the commit. This file comes before the one that
        // will fail, and d.ics after it, so that both sides of the failure can be checked.
        QVERIFY(late.stage(folder, u"a.ics"_s, "newer a", &error));
        QVERIFY(late.stage(folder, u"c.ics"_s, "c", &error, MirrorFiles::Batch::NewName));
        QVERIFY(late.stage(folder, u"d.ics"_s, "d", &error, MirrorFiles::Batch::NewName));
        // Created between stage() and commit(), so a check for the name made while staging could
        // not have seen it.
        QVERIFY(writeFileAt(dir.filePath(u"c.ics"_s), "user's"));
        QVERIFY(!late.commit(&error));
        QVERIFY2(error.contains(u"appeared"_s), qPrintable(error));
        // A commit that fails on the way is not undone: a.ics was renamed before c.ics was reached
        // and stays replaced. Callers have to go by committed() and notCommitted(), not by the
        // result alone.
        QCOMPARE(late.committed(), qsizetype(1));
        // Full paths in the order of staging, starting with the file that failed.
        QCOMPARE(late.notCommitted(), (QStringList { dir.filePath(u"c.ics"_s), dir.filePath(u"d.ics"_s) }));
        QCOMPARE(*MirrorFiles::readFile(dir.filePath(u"a.ics"_s)), "newer a");
        QCOMPARE(*MirrorFiles::readFile(dir.filePath(u"c.ics"_s)), "user's");
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
            (QStringList { u"a.ics"_s, u"b.ics"_s, u"c.ics"_s }));
    }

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
        // Ends in a slash, so the address of an item is the key with its name appended.
        const QString key = u"http://example.org/cal/"_s;
        const Quenor::DavUrl url(QUrl(key), Quenor::CalDav);
        const Quenor::DavItem item(
            Quenor::DavUrl(QUrl(key + u"a.ics"_s), Quenor::CalDav), u"text/calendar"_s, {}, u"\"1\""_s);
        // The old layout is put together by hand, field by field, because save() writes the
        // current one.
        QByteArray v3;
        {
            QDataStream out(&v3, QIODevice::WriteOnly);
            // Pinned because the encoding of Qt types can differ between stream versions; the
            // bytes must not change with the Qt the test is built against.
            out.setVersion(QDataStream::Qt_6_4);
            // The second number is the version of the format, the last one the count of
            // collections that follow.
            out << quint32(0x514e5253) << quint32(3) << u"http://example.org"_s << quint32(1);
            // Here the count of items follows the colour directly; version 5 has the sync token
            // between the two.
            out << key << url << u"cal"_s << u"Cal"_s << u"ctag-1"_s << u"#ff0000"_s << quint32(1);
            // Version 3 stored a whole DavItem for each entry, where version 5 has just the ETag.
            // The test for the ETag below therefore checks that it is taken out of that object.
            out << key + u"a.ics"_s << item << u"a.ics"_s << QByteArray("hash");
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(v3) == v3.size());
        // Closed before loading, so that no bytes are still waiting in the buffer of this QFile.
        file.close();

        SyncState state;
        QString error;
        QVERIFY2(state.load(path, &error), qPrintable(error));
        QCOMPARE(state.collections.size(), 1);
        // A copy, changed further down and put back with insert(); changing it does not touch the
        // state by itself.
        SyncedCollection collection = state.collections.value(key);
        QCOMPARE(collection.folder, u"cal"_s);
        QCOMPARE(collection.ctag, QString());
        QCOMPARE(collection.syncToken, QString());
        QCOMPARE(collection.items.keys(), QStringList { u"a.ics"_s });
        QCOMPARE(collection.items.value(u"a.ics"_s).contentHash, QByteArray("hash"));
        QCOMPARE(collection.items.value(u"a.ics"_s).etag, QByteArray("\"1\""));
        QCOMPARE(collection.items.value(u"a.ics"_s).fileName, u"a.ics"_s);
        // Mirrors of versions before two-way sync were one-way.
        QVERIFY(state.readOnly);
        // Version 3 had no stamps. An invalid one makes the next search for local changes read the
        // file and compare its hash, as localChanges() shows.
        QVERIFY(!collection.items.value(u"a.ics"_s).stamp.isValid());

        collection.ctag = u"ctag-2"_s;
        // The two long values differ by one in their last digit. Near 1.2e18 a double can tell
        // apart only steps of 256, so a detour through floating point or a coarser unit would
        // change them and fail the comparison below.
        collection.items[u"a.ics"_s].stamp = { 12, 1234567890123456789, 1234567890123456790, 42 };
        // The opposite of what loading version 3 gave, so the value read back must come from the
        // file.
        state.readOnly = false;
        collection.syncToken = u"http://example.org/sync/2"_s;
        state.collections.insert(key, collection);
        state.discoveries.insert(int(Quenor::CalDav), { u"alice"_s, { u"http://example.org/home/"_s } });
        QVERIFY2(state.save(path, &error), qPrintable(error));
        // A fresh object, so nothing left in memory can stand in for a field that was not saved.
        SyncState again;
        QVERIFY2(again.load(path, &error), qPrintable(error));
        QCOMPARE(again.collections.value(key).ctag, u"ctag-2"_s);
        QCOMPARE(again.collections.value(key).syncToken, u"http://example.org/sync/2"_s);
        QCOMPARE(again.collections.value(key).items.size(), 1);
        QCOMPARE(again.collections.value(key).items.value(u"a.ics"_s).stamp,
            (FileStamp { 12, 1234567890123456789, 1234567890123456790, 42 }));
        QVERIFY(!again.readOnly);
        QCOMPARE(again.discoveries.value(int(Quenor::CalDav)).user, u"alice"_s);
        QCOMPARE(again.discoveries.value(int(Quenor::CalDav)).homeSets,
            QStringList { u"http://example.org/home/"_s });
    }

    // Version 5: items by their whole URL, a file name each. One below the
    // collection whose file has another name, one elsewhere on the server
    // (kept by its URL), one spelt with the user name the collection's key
    // had. Saved again (version 6) and read back, they are the same.
    void stateVersion5()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"state"_s);
        // The key has the user name and the DavUrl below does not. Items may be spelt either way,
        // and both spellings must be cut down to the bare name.
        const QString key = u"http://alice@example.org/cal/"_s;
        const Quenor::DavUrl url(QUrl(u"http://example.org/cal/"_s), Quenor::CalDav);
        QByteArray v5;
        {
            QDataStream out(&v5, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_6_4);
            out << quint32(0x514e5253) << quint32(5) << u"http://example.org"_s << quint32(1);
            // The closing number is the count of items, three here; it has to match the entries
            // written next, or the reader loses its place.
            out << key << url << u"cal"_s << u"Cal"_s << u"ctag-1"_s << u"#ff0000"_s << u"token-1"_s
                << quint32(3);
            // The file is a-1.ics while the item is a.ics: the name in the folder must not be
            // derived from the key.
            out << key + u"a.ics"_s << QByteArray("\"1\"") << u"a-1.ics"_s << QByteArray("hash-a");
            out << u"http://example.org/other/b.ics"_s << QByteArray("\"2\"") << u"b.ics"_s
                << QByteArray("hash-b");
            out << u"http://example.org/cal/c.ics"_s << QByteArray("\"3\"") << u"c.ics"_s
                << QByteArray("hash-c");
            // A further list, empty here, follows the collections; the version 3 layout ended with
            // the items.
            out << quint32(0);
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(v5) == v5.size());
        file.close();

        // The first round reads the version 5 bytes and saves them in the current format. The
        // second reads what the first one saved, so the same checks cover both the conversion and
        // the round trip.
        for (int round = 0; round < 2; ++round) {
            SyncState state;
            QString error;
            QVERIFY2(state.load(path, &error), qPrintable(error));
            const SyncedCollection collection = state.collections.value(key);
            QCOMPARE(collection.syncToken, u"token-1"_s);
            // The keys come out sorted. The item outside the collection keeps its full address, so
            // it cannot collide with a b.ics inside.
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
                // Zero stands for a file that stat() cannot find.
                return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : ino_t(0);
            };
            const ino_t before = inode();
            QVERIFY2(state.save(path, &error), qPrintable(error));
            // In round 0 the old format has to be replaced, so the inode must differ; in round 1
            // nothing changed and it must stay. Comparing inodes works because a replacement is
            // created while the old file still exists, and so cannot get its number.
            QCOMPARE(inode() == before, round == 1);
        }
        // Without this, a save() that did nothing but copy the old bytes into a new file would
        // pass.
        QVERIFY(MirrorFiles::readFile(path) != v5);
    }

    // The key of an item below its collection is its name; any other keeps
    // its URL.
    void itemKeys_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("key");
        QTest::newRow("below") << u"http://h/cal/a.ics"_s << u"a.ics"_s;
        QTest::newRow("with the user name") << u"http://bob@h/cal/a.ics"_s << u"a.ics"_s;
        // What is left after the prefix, x/a.ics, still has a slash, so it is no plain name and
        // the whole address is kept.
        QTest::newRow("deeper") << u"http://h/cal/x/a.ics"_s << u"http://h/cal/x/a.ics"_s;
        QTest::newRow("elsewhere") << u"http://h/other/a.ics"_s << u"http://h/other/a.ics"_s;
        // Cutting off the prefix would leave an empty key here; the address is kept instead.
        QTest::newRow("the collection") << u"http://h/cal/"_s << u"http://h/cal/"_s;
    }

    void itemKeys()
    {
        QFETCH(QString, url);
        QFETCH(QString, key);
        // The collection is given once without its closing slash and once with a user name. The
        // slash has to be supplied by itemKeyPrefix(): otherwise "/a.ics" would be left over
        // rather than "a.ics".
        QCOMPARE(itemKey(url, itemKeyPrefix(u"http://h/cal"_s), itemKeyPrefix(u"http://bob@h/cal/"_s)), key);
    }

    // New names are written as unnamed files, each holding a descriptor
    // until the commit: every way a batch ends gives them all back.
    void newNames_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("committed") << u"commit"_s;
        QTest::newRow("abandoned") << u"abandon"_s;
        QTest::newRow("a file in the way") << u"in the way"_s;
    }

    void newNames()
    {
        QFETCH(QString, end);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Taken after the temporary folder exists and before the batch does, so the difference at
        // the end is down to the batch.
        const qsizetype descriptors = openDescriptors();
        const int count = 300;
        QString error;
        {
            // Its destructor must run before the descriptors are counted again. The "abandon" row
            // has no branch below: there the batch simply goes out of scope with all its files
            // staged.
            MirrorFiles::Batch batch;
            for (int i = 0; i < count; ++i) {
                QVERIFY(batch.stage(dir.path(), u"%1.ics"_s.arg(i), QByteArray::number(i), &error,
                    MirrorFiles::Batch::NewName));
            }
            if (end == u"in the way"_s) {
                // Files are committed in order, so 0.ics to 149.ics get their names first and the
                // 151st file meets the user's.
                QVERIFY(writeFileAt(dir.filePath(u"150.ics"_s), "user's"));
                QVERIFY(!batch.commit(&error));
                QVERIFY2(error.contains(u"appeared"_s), qPrintable(error));
                QCOMPARE(batch.committed(), qsizetype(150));
                // 300 less 150: the file that met the obstacle counts as not committed, along with
                // the 149 after it.
                QCOMPARE(batch.notCommitted().size(), qsizetype(count - 150));
            } else if (end == u"commit"_s) {
                QVERIFY2(batch.commit(&error), qPrintable(error));
                QCOMPARE(batch.committed(), qsizetype(count));
            }
        }
        QCOMPARE(openDescriptors(), descriptors);
        const QStringList files = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        // Hidden files are included. 151 is the 150 files committed before the obstacle plus the
        // user's own 150.ics.
        QCOMPARE(files.size(), end == u"commit"_s ? count : end == u"abandon"_s ? 0 : 151);
        for (const QString &name : files) {
            // Each file holds its own number, so 17.ics must read "17" once the four characters of
            // ".ics" are cut off. The exception is 150.ics, which holds the user's text unless the
            // commit went through.
            const QByteArray expected = name == u"150.ics"_s && end != u"commit"_s
                ? QByteArray("user's")
                : QStringView(name).chopped(4).toLatin1();
            QCOMPARE(*MirrorFiles::readFile(dir.filePath(name)), expected);
        }
    }

    // A collection's first folder is written aside and appears whole at
    // the commit; until then, and whenever the batch does not get there,
    // neither it nor the hidden one is left.
    void newFolder_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<int>("count");
        QTest::newRow("committed") << u"commit"_s << 300;
        // A collection without items must still get its folder, though no file is there to cause
        // its creation.
        QTest::newRow("committed empty") << u"commit"_s << 0;
        QTest::newRow("abandoned") << u"abandon"_s << 300;
        QTest::newRow("a folder in the way") << u"in the way"_s << 300;
    }

    void newFolder()
    {
        QFETCH(QString, end);
        QFETCH(int, count);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath(u"calendar"_s);
        QString error;
        {
            MirrorFiles::Batch batch;
            // Has to come before the files are staged: the folder does not exist yet, and staging
            // into a missing folder fails, as batch() shows.
            QVERIFY(batch.stageIntoNewFolder(folder, &error));
            for (int i = 0; i < count; ++i) {
                // The files are staged under the final folder's name; that they are kept elsewhere
                // until the commit is the batch's own affair.
                QVERIFY(batch.stage(
                    folder, u"%1.ics"_s.arg(i), QByteArray::number(i), &error, MirrorFiles::Batch::NewName));
            }
            QVERIFY(!QFile::exists(folder));
            if (end == u"in the way"_s) {
                // The user's folder takes the name after staging. The new one is not merged into
                // it: the commit fails as a whole and all 300 files count as not committed, unlike
                // a single file in the way, where the earlier ones stay.
                QVERIFY(QDir().mkdir(folder));
                QVERIFY(writeFileAt(QDir(folder).filePath(u"mine.ics"_s), "user's"));
                QVERIFY(!batch.commit(&error));
                QVERIFY2(error.contains(u"appeared"_s), qPrintable(error));
                QCOMPARE(batch.notCommitted().size(), qsizetype(count));
            } else if (end == u"commit"_s) {
                QVERIFY2(batch.commit(&error), qPrintable(error));
                QCOMPARE(batch.committed(), qsizetype(count));
                // Later files go into the folder as into any other.
                QVERIFY(batch.stage(folder, u"later.ics"_s, "later", &error, MirrorFiles::Batch::NewName));
                QVERIFY2(batch.commit(&error), qPrintable(error));
            }
        }
        // Lists folders and hidden entries too, so a leftover folder beside the real one would be
        // found. The "calendar" seen in the "in the way" row is the user's.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            end == u"abandon"_s ? QStringList() : QStringList { u"calendar"_s });
        const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        if (end == u"in the way"_s) {
            QCOMPARE(files, QStringList { u"mine.ics"_s });
        } else if (end == u"commit"_s) {
            // One more than staged at first, for later.ics; the empty row ends with that single
            // file.
            QCOMPARE(files.size(), count + 1);
            QCOMPARE(*MirrorFiles::readFile(QDir(folder).filePath(u"later.ics"_s)), "later");
            if (count > 0)
                QCOMPARE(*MirrorFiles::readFile(QDir(folder).filePath(u"7.ics"_s)), "7");
        }
    }

    // What a run that died left of such a folder goes; folders of the
    // user's, whatever their names, stay.
    void leftoverFolders()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The prefix with its leading dot, followed by sixteen hexadecimal digits. It holds a
        // file, so removing it takes more than a plain rmdir.
        const QString ours = dir.filePath(u".quenor-tmp-00000000deadbeef"_s);
        QVERIFY(QDir().mkpath(ours));
        QVERIFY(writeFileAt(QDir(ours).filePath(u"a.ics"_s), "a"));
        // Near misses: the prefix without the digits, the digits without the leading dot, and an
        // ordinary name. Loosening the pattern in either respect would delete a user's folder with
        // its files.
        for (const QString &name :
            { u".quenor-tmp-mine"_s, u"quenor-tmp-00000000deadbeef"_s, u"calendar"_s }) {
            QVERIFY(QDir().mkpath(dir.filePath(name)));
            QVERIFY(writeFileAt(dir.filePath(name + u"/a.ics"_s), "a"));
        }
        MirrorFiles::removeLeftoverFolders(dir.path());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
            (QStringList { u".quenor-tmp-mine"_s, u"calendar"_s, u"quenor-tmp-00000000deadbeef"_s }));
    }

    // Links are judged as links and not by what they point to. Otherwise a link placed in the
    // mirror could make the sync read, delete or write outside its folder.
    void links()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString target = dir.filePath(u"target"_s);
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("secret") == 6);
        file.close();
        const QString link = dir.filePath(u"link.ics"_s);
        QVERIFY(QFile::link(target, link));
        QCOMPARE(MirrorFiles::kindOf(link), MirrorFiles::Kind::Other);
        QCOMPARE(MirrorFiles::kindOf(target), MirrorFiles::Kind::File);
        QCOMPARE(MirrorFiles::kindOf(dir.filePath(u"none"_s)), MirrorFiles::Kind::Missing);
        QVERIFY(!MirrorFiles::readFile(link)); // never read through a link
        // The hash is the right one for the target's content, so being a link is the one reason
        // left to refuse.
        QVERIFY(!MirrorFiles::removeIfUnchanged(link, MirrorFiles::contentHash("secret")));
        QVERIFY(QFileInfo(link).isSymLink());
        QString error;
        QVERIFY(!MirrorFiles::ensureFolder(link, &error));
        QVERIFY(QFile::link(dir.path(), dir.filePath(u"folder-link"_s)));
        // Resolves to a folder that exists and can be written, and is refused all the same.
        QVERIFY(!MirrorFiles::ensureFolder(dir.filePath(u"folder-link"_s), &error));
        QVERIFY(!MirrorFiles::isFolder(dir.filePath(u"folder-link"_s)));
    }

    // What a run had the server confirm is applied by the next one, up to
    // a record the kill cut off; records of collections the state does not
    // hold are not.
    void journal()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString key = u"http://example.org/cal/"_s;
        SyncState state;
        // The fields are the ETag, the file name, the content hash and the stamp, in that order.
        state.collections[key].items.insert(u"gone.ics"_s, { "\"1\"", u"gone.ics"_s, "h1", {} });
        state.collections[key].items.insert(u"edited.ics"_s, { "\"2\"", u"edited.ics"_s, "h2", {} });
        QString error;
        {
            // The block closes both journals before their files are altered below.
            SyncJournal journal(dir.path(), key);
            const SyncedItem edited { "\"3\"", u"edited.ics"_s, "h3", { 5, 6, 7, 8 } };
            // Recorded under new.ics while its file is mine.ics: the name on the server and the
            // one in the folder may differ, and the journal has to keep both.
            const SyncedItem added { "\"4\"", u"mine.ics"_s, "h4", {} };
            QVERIFY2(journal.record(u"edited.ics"_s, &edited, &error), qPrintable(error));
            // A null item records that the entry is gone; a pointer to one records its new values.
            QVERIFY(journal.record(u"gone.ics"_s, nullptr, &error));
            QVERIFY(journal.record(u"new.ics"_s, &added, &error));
            SyncJournal other(dir.path(), u"http://example.org/unknown/"_s);
            QVERIFY(other.record(u"x.ics"_s, &added, &error));
        }
        const QStringList journals
            = QDir(dir.path()).entryList({ u".quenor-sync.*.journal"_s }, QDir::Hidden | QDir::Files);
        // Each collection has a journal of its own, so the unknown one has not ended up in the
        // file of the other.
        QCOMPARE(journals.size(), 2);
        // A last record cut short, as by a kill in the middle of its write.
        for (const QString &name : journals) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::Append));
            file.write(QByteArray::fromHex("514e524a000000ff"));
        }

        QVERIFY(SyncJournal::replayAll(dir.path(), state));
        const auto items = state.collections.value(key).items;
        // One record of each sort took effect: gone.ics was removed, edited.ics overwritten and
        // new.ics added.
        QCOMPARE(items.keys(), (QStringList { u"edited.ics"_s, u"new.ics"_s }));
        QCOMPARE(items.value(u"edited.ics"_s).etag, QByteArray("\"3\""));
        QCOMPARE(items.value(u"edited.ics"_s).stamp, (FileStamp { 5, 6, 7, 8 }));
        QCOMPARE(items.value(u"new.ics"_s).fileName, u"mine.ics"_s);
        QCOMPARE(state.collections.size(), 1);

        // Applied twice (the state saved, the journal not yet gone), the
        // same.
        QVERIFY(SyncJournal::replayAll(dir.path(), state));
        QCOMPARE(state.collections.value(key).items.keys(), (QStringList { u"edited.ics"_s, u"new.ics"_s }));
        SyncJournal::removeAll(dir.path());
        // True above even when the records changed nothing more, false once there is no journal
        // left.
        QVERIFY(!SyncJournal::replayAll(dir.path(), state));
    }

    // Which files of a collection folder changed since the last sync: read
    // only where their stamp moved.
    void localChanges()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.path();
        SyncedCollection synced;
        // Writes a file and enters it in the state as synced with just that content. The stamp is
        // left empty, so the first search has to read the file. A QVERIFY that fails in here
        // leaves the lambda only, not the test.
        const auto track = [&](const QString &name, const QByteArray &data) {
            QVERIFY(writeFileAt(dir.filePath(name), data));
            synced.items.insert(name, { "\"e\"", name, MirrorFiles::contentHash(data), {} });
        };
        track(u"same.ics"_s, "same");
        track(u"edited.ics"_s, "before");
        track(u"deleted.ics"_s, "deleted");
        track(u"linked.ics"_s, "linked");
        track(u"moved.ics"_s, "moved");
        QVERIFY(QFile::rename(dir.filePath(u"moved.ics"_s), dir.filePath(u"renamed.ics"_s)));
        // "before" and "after!" are both six bytes long, so the size alone does not give the edit
        // away.
        QVERIFY(writeFileAt(dir.filePath(u"edited.ics"_s), "after!"));
        QVERIFY(QFile::remove(dir.filePath(u"deleted.ics"_s)));
        QVERIFY(QFile::remove(dir.filePath(u"linked.ics"_s)));
        // A tracked file replaced by a link is reported neither as edited nor as deleted: the
        // lists below name other files, so the link's target is not taken for the item's new
        // content.
        QVERIFY(QFile::link(dir.filePath(u"same.ics"_s), dir.filePath(u"linked.ics"_s)));
        QVERIFY(writeFileAt(dir.filePath(u"new.ics"_s), "new"));
        QVERIFY(writeFileAt(dir.filePath(u"Upper.ICS"_s), "new"));
        QVERIFY(writeFileAt(dir.filePath(u".hidden.ics"_s), "hidden"));
        QVERIFY(writeFileAt(dir.filePath(u"card.vcf"_s), "a card in a calendar"));
        QVERIFY(writeFileAt(dir.filePath(u"displayname"_s), "Cal\n"));
        QVERIFY(QDir(folder).mkdir(u"folder.ics"_s));
        QVERIFY(QFile::link(dir.filePath(u"same.ics"_s), dir.filePath(u"link.ics"_s)));

        // Also changes the state passed in: it enters new file names and stamps, as the checks
        // below show.
        LocalChanges changes = findLocalChanges(folder, synced, u".ics"_s);
        // Counts the entries of the state, the deleted, linked and moved ones included.
        QCOMPARE(changes.tracked, 5);
        QCOMPARE(changes.edited, QStringList { u"edited.ics"_s });
        QCOMPARE(changes.deleted, QStringList { u"deleted.ics"_s });
        // The ending is compared without regard to case, so Upper.ICS counts. renamed.ics is
        // missing because its content was matched to the vanished moved.ics; listed here, it would
        // be a second copy of the same item.
        QCOMPARE(changes.added, (QStringList { u"Upper.ICS"_s, u"new.ics"_s }));
        // Moved: the same item under its new name.
        QCOMPARE(changes.moved, QStringList { u"moved.ics"_s });
        QCOMPARE(synced.items.value(u"moved.ics"_s).fileName, u"renamed.ics"_s);
        // Found unchanged, a file is stamped; one still edited is not.
        QVERIFY(synced.items.value(u"same.ics"_s).stamp.isValid());
        QVERIFY(!synced.items.value(u"edited.ics"_s).stamp.isValid());

        // Stamped, an unchanged file is not read again: its hash in the
        // state no longer matters. Edited to the same size, it is read.
        synced.items[u"same.ics"_s].contentHash = "not read";
        // Had same.ics been read, its hash could not match "not read" and it would be listed here
        // as edited.
        QVERIFY(findLocalChanges(folder, synced, u".ics"_s).edited == QStringList { u"edited.ics"_s });
        // Written in place at an equal length, so neither the inode nor the size moves; its times
        // are what is left to tell.
        QVERIFY(writeFileAt(dir.filePath(u"same.ics"_s), "SAME"));
        changes = findLocalChanges(folder, synced, u".ics"_s);
        QCOMPARE(changes.edited, (QStringList { u"edited.ics"_s, u"same.ics"_s }));

        // A GroupDAV collection takes either kind; links and folders are
        // never new items.
        SyncedCollection empty;
        // The state is empty, so files tracked a moment ago count as new too. displayname and the
        // hidden file stay out even though no ending is asked for.
        QCOMPARE(findLocalChanges(folder, empty, QString()).added,
            (QStringList { u"Upper.ICS"_s, u"card.vcf"_s, u"edited.ics"_s, u"new.ics"_s, u"renamed.ics"_s,
                u"same.ics"_s }));
    }

    void uploadChecks_data()
    {
        using T = Quenor::DavCollection;
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("types");
        QTest::addColumn<QString>("problem"); // a part of the text; empty: accepted

        // Puts a time zone with a nested part before the given components. Each accepted row thus
        // also shows that a VTIMEZONE needs no permission from the collection.
        const auto calendar = [](const QByteArray &components) -> QByteArray {
            return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:X\r\nBEGIN:STANDARD\r\n"
                   "END:STANDARD\r\nEND:VTIMEZONE\r\n"
                + components + "END:VCALENDAR\r\n";
        };
        // The alarm sits inside the event. It must not be taken for a component of its own, or the
        // "events only" row would be refused.
        const QByteArray event = "BEGIN:VEVENT\r\nUID:1\r\nBEGIN:VALARM\r\nEND:VALARM\r\nEND:VEVENT\r\n";
        const QByteArray todo = "BEGIN:VTODO\r\nUID:2\r\nEND:VTODO\r\n";
        const int any = int(T::Events | T::Todos | T::Journal | T::FreeBusy | T::Calendar);
        const int cal = int(ItemBody::Kind::Calendar);
        QTest::newRow("event, any component") << calendar(event) << cal << any << QString();
        QTest::newRow("event, events only") << calendar(event) << cal << int(T::Events) << QString();
        QTest::newRow("task, events only") << calendar(todo) << cal << int(T::Events) << u"VTODO"_s;
        // One component the collection does not take is enough to refuse the whole body, and the
        // message names that one rather than the accepted VTODO.
        QTest::newRow("event and task, tasks only")
            << calendar(event + todo) << cal << int(T::Todos) << u"VEVENT"_s;
        // Zero means the collection did not say what it takes, which is no ground to refuse
        // anything.
        QTest::newRow("task, no set named") << calendar(todo) << cal << 0 << QString();
        QTest::newRow("only a time zone") << calendar({}) << cal << any << u"no event"_s;
        QTest::newRow("not iCalendar") << QByteArray("my notes\n") << cal << any << u"iCalendar"_s;
        // The first two lines take 17 and 13 bytes, so 40 ends the data in "BEGIN:VTIM", inside
        // the third.
        QTest::newRow("cut off") << calendar(event).left(40) << cal << any << u"iCalendar"_s;
        QTest::newRow("card") << QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nEND:VCARD\r\n")
                              << int(ItemBody::Kind::Contact) << int(T::Contacts) << QString();
        QTest::newRow("event in an address book")
            << calendar(event) << int(ItemBody::Kind::Contact) << int(T::Contacts) << u"vCard"_s;
    }

    void uploadChecks()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, kind);
        QFETCH(int, types);
        QFETCH(QString, problem);
        // The table carries the kind and the flags as plain integers; here they get their types
        // back.
        const QString found = UploadCheck::problem(
            data, ItemBody::Kind(kind), Quenor::DavCollection::ContentTypes::fromInt(types));
        if (problem.isEmpty())
            QVERIFY2(found.isEmpty(), qPrintable(found));
        else
            QVERIFY2(found.contains(problem), qPrintable(found));
    }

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
        // Differs in its line ends too, LF for CRLF, which must not count as a change either.
        QTest::newRow("reordered") << sent
                                   << QByteArray("BEGIN:VEVENT\nSUMMARY:Lunch with a long name\nUID:1\n"
                                                 "DTSTAMP:20260101T000000Z\nEND:VEVENT\n")
                                   << true;
        // A fold is a line break and one space, both dropped when the line is joined again. The
        // second space belongs to the text, so "with" and " a long name" give the summary as sent.
        QTest::newRow("folded") << sent
                                << QByteArray(
                                       "BEGIN:VEVENT\r\nUID:1\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Lunch "
                                       "with\r\n  a long name\r\nEND:VEVENT\r\n")
                                << true;
        // replace() works in place, so it is given a copy of the constant.
        QTest::newRow("another summary") << sent << QByteArray(sent).replace("Lunch", "Dinner") << false;
        // The doubled UID adds no line that was not there before. Comparing mere sets of lines
        // would call the two the same, so the number of times each occurs has to count.
        QTest::newRow("a line more") << sent << QByteArray(sent).replace("UID:1\r\n", "UID:1\r\nUID:1\r\n")
                                     << false;
    }

    void sameContent()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, same);
        QCOMPARE(UploadCheck::sameContent(a, b), same);
    }

    // Last: the limit cannot be raised again. A batch far bigger than the
    // descriptors the process may hold is still written whole.
    void lowDescriptorLimit()
    {
        // Sets the soft and the hard limit alike, so the code under test cannot get by through
        // raising the soft one. Qt Test runs the slots in the order they are declared, so a test
        // added after this one would run with 700 descriptors as well.
        struct rlimit limit
        {
            700, 700
        };
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Almost three times the limit: with one descriptor held for each staged file until the
        // commit, staging would fail well before the end.
        const int count = 2000;
        MirrorFiles::Batch batch;
        QString error;
        for (int i = 0; i < count; ++i) {
            QVERIFY2(batch.stage(dir.path(), u"%1.vcf"_s.arg(i), QByteArray::number(i), &error,
                         MirrorFiles::Batch::NewName),
                qPrintable(error));
        }
        QVERIFY2(batch.commit(&error), qPrintable(error));
        QCOMPARE(batch.committed(), qsizetype(count));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), count);
        // The last file staged, long past the point where the descriptors would have run out.
        QCOMPARE(*MirrorFiles::readFile(dir.filePath(u"1999.vcf"_s)), "1999");
    }

private:
    // Plays the part of the user or another program: it writes straight to the path, truncating
    // what is there, without the temporary files of a batch. False if the file cannot be opened or
    // takes fewer bytes than given.
    static bool writeFileAt(const QString &path, const QByteArray &data)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
    }

    static qsizetype openDescriptors()
    {
        // Linux lists the descriptors of a process here as links. Those of unnamed files point to
        // no existing path, and QDir leaves such links out unless System is asked for.
        return QDir(u"/proc/self/fd"_s).entryList(QDir::Files | QDir::System).size();
    }
};

// Runs with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestSyncFiles)
#include "tst_syncfiles.moc"
