// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The sync folder's file names come from server hrefs; none may escape it.

#include "../../tools/quenor/filenames.cpp"

#include <QTest>

using namespace Qt::StringLiterals;

// Checks the three steps from a server href to a local file name: lastSegment() takes and decodes
// the end of the URL, sanitise() makes one path component of it, and disambiguate() separates
// names that come out alike. Qt Test calls each _data() slot first, then runs the slot of the same
// name once for each row.
class TestToolFileNames : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sanitise_data()
    {
        QTest::addColumn<QString>("segment");
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("expected");

        QTest::newRow("plain") << u"event.ics"_s << u".ics"_s << u"event.ics"_s;
        QTest::newRow("extension added") << u"1234-abcd"_s << u".ics"_s << u"1234-abcd.ics"_s;
        QTest::newRow("extension any case") << u"Card.VCF"_s << u".vcf"_s << u"Card.vcf"_s;
        QTest::newRow("no extension wanted") << u"calendar"_s << QString() << u"calendar"_s;
        // Without its leading dots nothing is left of the segment, so "item" stands in and the
        // extension is added to that.
        QTest::newRow("dot dot") << u".."_s << u".ics"_s << u"item.ics"_s;
        QTest::newRow("dot") << u"."_s << QString() << u"item"_s;
        QTest::newRow("empty") << QString() << u".vcf"_s << u"item.vcf"_s;
        // Slashes turn into underscores and the dots in front are dropped, but inner dots stay:
        // "../../x.ics" ends as "_.._x.ics".
        QTest::newRow("decoded slashes") << u"../../x.ics"_s << u".ics"_s << u"_.._x.ics"_s;
        QTest::newRow("inner slash") << u"a/b.ics"_s << u".ics"_s << u"a_b.ics"_s;
        QTest::newRow("backslash") << u"..\\..\\win.ics"_s << u".ics"_s << u"_.._win.ics"_s;
        QTest::newRow("hidden") << u".bashrc"_s << QString() << u"bashrc"_s;
        QTest::newRow("hidden with ext") << u"...x.ics"_s << u".ics"_s << u"x.ics"_s;
        // Qt reads a path that starts with a colon as a resource, so a leading colon has to go
        // just like a leading dot.
        QTest::newRow("resource path") << u":x.ics"_s << u".ics"_s << u"x.ics"_s;
        // Dropping all leading colons once and then all leading dots once would still leave ":x";
        // both kinds must go in any mix.
        QTest::newRow("resource, hidden") << u":.:x"_s << QString() << u"x"_s;
        // Once the leading dot is gone, "ics" no longer ends in ".ics", so the extension is added
        // in full.
        QTest::newRow("only extension") << u".ics"_s << u".ics"_s << u"ics.ics"_s;
        QTest::newRow("control characters") << u"a\nb\rc\td\x01.ics"_s << u".ics"_s << u"a_b_c_d_.ics"_s;
        // The _s suffix keeps the literal's full length, so the NUL and the "b" behind it do reach
        // sanitise().
        QTest::newRow("nul") << QString(u"a\0b"_s) << QString() << u"a_b"_s;
        QTest::newRow("delete char") << u"a\x7f"_s << QString() << u"a_"_s;
        QTest::newRow("bidi override") << u"gpj\u202e.ics"_s << u".ics"_s << u"gpj_.ics"_s;
        QTest::newRow("unicode kept") << u"Grüße ☃.ics"_s << u".ics"_s << u"Grüße ☃.ics"_s;
        QTest::newRow("spaces trimmed") << u"  x.ics "_s << u".ics"_s << u"x.ics"_s;
    }

    void sanitise()
    {
        QFETCH(QString, segment);
        QFETCH(QString, extension);
        QFETCH(QString, expected);
        const QString name = FileNames::sanitise(segment, extension);
        QCOMPARE(name, expected);
    }

    // Every result is one harmless path component, whatever comes in.
    void neverEscapes_data()
    {
        QTest::addColumn<QString>("segment");
        QTest::newRow("parent") << u".."_s;
        QTest::newRow("deep parent") << u"../../../../etc/passwd"_s;
        QTest::newRow("absolute") << u"/etc/passwd"_s;
        QTest::newRow("backslashes") << u"\\\\server\\share"_s;
        QTest::newRow("dots and slashes") << u"./../.././"_s;
        QTest::newRow("long") << QString(500, u'x');
        // Each of these characters takes two bytes in UTF-8, 600 in all, so a limit counted in
        // characters would let too long a name through.
        QTest::newRow("long multibyte") << QString(300, QChar(0x00e9));
        QTest::newRow("long with slashes") << QString(100, u'/') + QString(300, u'.');
        QTest::newRow("resource paths") << u"::/x"_s;
    }

    void neverEscapes()
    {
        QFETCH(QString, segment);
        for (const QString &extension : { QString(), u".ics"_s }) {
            const QString name = FileNames::sanitise(segment, extension);
            QVERIFY(!name.isEmpty());
            QVERIFY2(!name.contains(u'/') && !name.contains(u'\\'), qPrintable(name));
            QVERIFY2(!name.startsWith(u'.') && !name.startsWith(u':'), qPrintable(name));
            QVERIFY(name.toUtf8().size() <= FileNames::maxNameBytes);
            // valid UTF-8 survives the cut
            QCOMPARE(QString::fromUtf8(name.toUtf8()), name);
            QVERIFY(name.endsWith(extension));
        }
    }

    void longNamesStayApart()
    {
        // The two names first differ at character 252. If a plain cut fell before that, both items
        // would end up in the same file.
        const QString a = QString(250, u'a') + u"-1.ics"_s;
        const QString b = QString(250, u'a') + u"-2.ics"_s;
        const QString na = FileNames::sanitise(a, u".ics"_s);
        const QString nb = FileNames::sanitise(b, u".ics"_s);
        QVERIFY(na != nb);
        QVERIFY(na.endsWith(u".ics"_s));
        QVERIFY(na.toUtf8().size() <= FileNames::maxNameBytes);
        QCOMPARE(FileNames::sanitise(a, u".ics"_s), na); // stable across runs
    }

    void disambiguate()
    {
        // "%2F" decodes to a slash and then becomes an underscore, so both hrefs yield "a_b.ics".
        // The href passed along must make the difference, placed between stem and extension.
        const QString one = FileNames::disambiguate(u"a_b.ics"_s, u"http://h/c/a%2Fb.ics"_s);
        const QString two = FileNames::disambiguate(u"a_b.ics"_s, u"http://h/c/a_b.ics"_s);
        QVERIFY(one != two);
        QVERIFY(one.startsWith(u"a_b-"_s));
        QVERIFY(one.endsWith(u".ics"_s));
        // What is added for the href must also fit within the limit, even when the name is already
        // long.
        const QString longName = FileNames::disambiguate(QString(200, u'z'), u"k"_s);
        QVERIFY(longName.toUtf8().size() <= FileNames::maxNameBytes);
    }

    void lastSegment_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("item") << u"http://h/cal/event.ics"_s << u"event.ics"_s;
        // A collection's href ends in a slash; the segment before it counts.
        QTest::newRow("collection") << u"http://h/alice/calendar/"_s << u"calendar"_s;
        QTest::newRow("root") << u"http://h/"_s << QString();
        QTest::newRow("parent path") << u"http://h/cal/../../x.ics"_s << u"x.ics"_s;
        // The path is split before it is decoded. Decoding first would turn "%2F" into separators
        // and give "x.ics"; as it is, the slashes survive and sanitise() has to replace them.
        QTest::newRow("encoded slash") << u"http://h/cal/..%2F..%2Fx.ics"_s << u"../../x.ics"_s;
        QTest::newRow("encoded space") << u"http://h/cal/a%20b.ics"_s << u"a b.ics"_s;
        QTest::newRow("encoded dot dot") << u"http://h/cal/%2E%2E"_s << u".."_s;
    }

    void lastSegment()
    {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        QCOMPARE(FileNames::lastSegment(QUrl(url)), expected);
    }
};

QTEST_GUILESS_MAIN(TestToolFileNames)
#include "tst_toolfilenames.moc"
