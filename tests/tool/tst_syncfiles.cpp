// The sync's checks of item bodies and its way of writing files, without a
// server.

#include "../../tools/quenor/sync/itembody.cpp"
#include "../../tools/quenor/sync/mirrorfiles.cpp"

#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(ItemBody::Kind)

class TestSyncFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bodies_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<ItemBody::Kind>("kind");
        QTest::addColumn<QString>("problem"); // a part of the text; empty: accepted

        const QByteArray event = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\n"
                                 "END:VCALENDAR\r\n";
        const QByteArray card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada\r\nEND:VCARD\r\n";
        using K = ItemBody::Kind;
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
        QFETCH(ItemBody::Kind, kind);
        QFETCH(QString, problem);
        const QString found = ItemBody::problem(data, kind);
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
        QFile old(dir.filePath(u"a.ics"_s));
        QVERIFY(old.open(QIODevice::WriteOnly) && old.write("old") == 3);
        old.close();
        {
            MirrorFiles::Batch batch;
            QString error;
            QVERIFY(batch.stage(folder, u"a.ics"_s, "new a", &error));
            QVERIFY(batch.stage(folder, u"b.ics"_s, "new b", &error));
            // A folder that is not there fails the whole batch.
            QVERIFY(!batch.stage(dir.filePath(u"missing"_s), u"c.ics"_s, "c", &error));
            QVERIFY2(error.contains(u"No such file"_s), qPrintable(error));
            QCOMPARE(batch.size(), 0);
            QVERIFY(batch.commit(&error));
        }
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList { u"a.ics"_s });
        QCOMPARE(*MirrorFiles::readFile(dir.filePath(u"a.ics"_s)), "old");

        MirrorFiles::Batch batch;
        QString error;
        QVERIFY(batch.stage(folder, u"a.ics"_s, "new a", &error));
        QVERIFY(batch.stage(folder, u"b.ics"_s, "new b", &error));
        QVERIFY(batch.commit(&error));
        QCOMPARE(batch.committed().size(), 2);
        QCOMPARE(*MirrorFiles::readFile(dir.filePath(u"a.ics"_s)), "new a");
        QCOMPARE(*MirrorFiles::readFile(dir.filePath(u"b.ics"_s)), "new b");
        QCOMPARE(QFileInfo(dir.filePath(u"b.ics"_s)).permissions() & (QFile::ReadOther | QFile::ReadGroup),
            QFile::Permissions());
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 2);
    }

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
        QVERIFY(!MirrorFiles::removeIfUnchanged(link, MirrorFiles::contentHash("secret")));
        QVERIFY(QFileInfo(link).isSymLink());
        QString error;
        QVERIFY(!MirrorFiles::ensureFolder(link, &error));
        QVERIFY(QFile::link(dir.path(), dir.filePath(u"folder-link"_s)));
        QVERIFY(!MirrorFiles::ensureFolder(dir.filePath(u"folder-link"_s), &error));
        QVERIFY(!MirrorFiles::isFolder(dir.filePath(u"folder-link"_s)));
    }
};

QTEST_GUILESS_MAIN(TestSyncFiles)
#include "tst_syncfiles.moc"
