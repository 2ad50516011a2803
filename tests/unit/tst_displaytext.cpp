// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Server text on its way to a terminal: every control a server could use to
// move the cursor, clear the screen, reorder or forge a line is shown as an
// escape; JSON keeps the exact strings but writes those characters escaped.
#include <Quenor/displaytext.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;

// Feeds text with control and direction characters to DisplayText and compares the exact result.
// The escapes rows hold the input, the singleLine() form and the multiLine() form; the JSON test
// runs real QJsonDocument output through escapedJson() and parses it again. The two remaining
// tests cover isUnsafe() at the edges of its ranges and isHexColor().
class TestDisplayText : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void escapes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("single");
        QTest::addColumn<QString>("multi");
        QTest::newRow("plain") << u"Work – Büro 📅"_s << u"Work – Büro 📅"_s << u"Work – Büro 📅"_s;
        // The input holds one real ESC character, while the doubled backslash in the expected text
        // stands for four visible characters: \, x, 1 and b.
        QTest::newRow("escape sequence") << u"a\x1b[2Jb"_s << u"a\\x1b[2Jb"_s << u"a\\x1b[2Jb"_s;
        QTest::newRow("window title (OSC)")
            << u"\x1b]0;owned\x07x"_s << u"\\x1b]0;owned\\x07x"_s << u"\\x1b]0;owned\\x07x"_s;
        QTest::newRow("C1 CSI and OSC")
            << u"a\u009b2Jb\u009dc"_s << u"a\\x9b2Jb\\x9dc"_s << u"a\\x9b2Jb\\x9dc"_s;
        QTest::newRow("carriage return") << u"ok\rforged"_s << u"ok\\x0dforged"_s << u"ok\\x0dforged"_s;
        // The two forms differ here: singleLine() escapes the break, so server text cannot start a
        // line that looks like the program's own, and multiLine() keeps it.
        QTest::newRow("line break") << u"a\nquenor: all synced"_s << u"a\\x0aquenor: all synced"_s
                                    << u"a\nquenor: all synced"_s;
        // A tab becomes one space in a single line and stays a tab in multi-line text; neither
        // form shows an escape.
        QTest::newRow("tab") << u"a\tb"_s << u"a b"_s << u"a\tb"_s;
        // The _s literal knows its length, so the NUL in the middle does not cut the string short.
        QTest::newRow("NUL and DEL") << QString(u"a\0b\x7f"_s) << u"a\\x00b\\x7f"_s << u"a\\x00b\\x7f"_s;
        QTest::newRow("bidi override")
            << u"abc\u202Etxt.exe"_s << u"abc\\u202etxt.exe"_s << u"abc\\u202etxt.exe"_s;
        QTest::newRow("bidi isolates and marks")
            << u"\u2066\u2067\u2068\u2069\u200E\u200F\u061C\u202A\u202B\u202C\u202D"_s
            << u"\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f\\u061c\\u202a\\u202b\\u202c\\u202d"_s
            << u"\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f\\u061c\\u202a\\u202b\\u202c\\u202d"_s;
        QTest::newRow("line separators")
            << u"a\u2028b\u2029"_s << u"a\\u2028b\\u2029"_s << u"a\\u2028b\\u2029"_s;
        QTest::newRow("lone surrogate")
            << (u"a"_s + QChar(0xD800) + u"b"_s) << u"a\\ud800b"_s << u"a\\ud800b"_s;
        // These characters border the escaped ranges: U+2027 comes just before U+2028, U+202F just
        // after U+202E, and U+2065 and U+206A enclose the isolates. A range that is one too wide
        // fails here.
        QTest::newRow("neighbours stay")
            << u"\u00A0\u200D\u2027\u202F\u2065\u206A"_s << u"\u00A0\u200D\u2027\u202F\u2065\u206A"_s
            << u"\u00A0\u200D\u2027\u202F\u2065\u206A"_s;
    }

    void escapes()
    {
        QFETCH(QString, text);
        QFETCH(QString, single);
        QFETCH(QString, multi);
        QCOMPARE(DisplayText::singleLine(text), single);
        QCOMPARE(DisplayText::multiLine(text), multi);
    }

    void everyControlIsUnsafe()
    {
        // Tab and line feed are in this range and count as unsafe too, although multiLine() lets
        // them through.
        for (char32_t c = 0; c < 0x20; ++c)
            QVERIFY(DisplayText::isUnsafe(c));
        for (char32_t c = 0x7F; c <= 0x9F; ++c)
            QVERIFY(DisplayText::isUnsafe(c));
        for (char32_t c = 0x20; c < 0x7F; ++c)
            QVERIFY(!DisplayText::isUnsafe(c));
        // 0xA0 is the first value after the C1 range, and 0x1F4C5 lies beyond 16 bits, so a
        // truncated code point would show.
        QVERIFY(!DisplayText::isUnsafe(0xA0));
        QVERIFY(!DisplayText::isUnsafe(0x1F4C5));
    }

    // The strings of a document read back as they were; nothing unsafe is
    // left raw in the text.
    void json_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("escape");
        QTest::newRow("ESC") << u"a\x1b[2J"_s << QByteArray("\\u001b");
        QTest::newRow("CR") << u"a\rb"_s << QByteArray("\\r");
        QTest::newRow("DEL") << u"a\x7f"_s << QByteArray("\\u007f");
        QTest::newRow("C1 CSI") << u"a\u009b2J"_s << QByteArray("\\u009b");
        QTest::newRow("OSC") << u"\u009d0;t\u009c"_s << QByteArray("\\u009d0;t\\u009c");
        QTest::newRow("bidi override") << u"abc\u202Etxt"_s << QByteArray("\\u202e");
        QTest::newRow("isolate") << u"\u2067x\u2069"_s << QByteArray("\\u2067x\\u2069");
        QTest::newRow("line separator") << u"a\u2028b"_s << QByteArray("\\u2028");
        // Quotes and backslashes carry the usual JSON escapes, while the two UTF-8 bytes of ü stay
        // raw. Harmless text must not be escaped beyond that.
        QTest::newRow("plain") << u"Büro \"quoted\" \\ 📅"_s << QByteArray("B\xc3\xbcro \\\"quoted\\\" \\\\ ");
    }

    void json()
    {
        QFETCH(QString, value);
        QFETCH(QByteArray, escape);
        // Indented output has line breaks between the members and compact output has none; the
        // escaping must leave both valid.
        for (const auto format : { QJsonDocument::Indented, QJsonDocument::Compact }) {
            const QByteArray raw
                = QJsonDocument(QJsonObject { { u"name"_s, value }, { u"n"_s, 1 } }).toJson(format);
            const QByteArray escaped = DisplayText::escapedJson(raw);
            QVERIFY2(escaped.contains(escape), escaped.constData());
            // Going through UCS-4 tests the emoji as one code point instead of as two surrogate
            // halves.
            const QList<uint> codePoints = QString::fromUtf8(escaped).toUcs4();
            for (const uint c : codePoints) {
                // Indentation and the line breaks between members stay.
                if (c != u'\n')
                    QVERIFY2(!DisplayText::isUnsafe(c), escaped.constData());
            }
            QJsonParseError error;
            const QJsonDocument back = QJsonDocument::fromJson(escaped, &error);
            QCOMPARE(error.error, QJsonParseError::NoError);
            // Parsing the escaped text must give the original string back, so the escaping changes
            // the spelling and not the value.
            QCOMPARE(back.object().value(u"name"_s).toString(), value);
            QCOMPARE(back.object().value(u"n"_s).toInt(), 1);
        }
    }

    void hexColor_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("RRGGBB") << u"#0A1b2C"_s << true;
        QTest::newRow("RRGGBBAA") << u"#0a1b2cFF"_s << true;
        QTest::newRow("short") << u"#abc"_s << false;
        QTest::newRow("no hash") << u"0a1b2c"_s << false;
        QTest::newRow("name") << u"red"_s << false;
        QTest::newRow("not hex") << u"#0a1b2g"_s << false;
        // A regular expression ending in $ would also accept a final line break, so this row
        // demands a match on the whole string.
        QTest::newRow("line after") << u"#0a1b2c\n"_s << false;
        // The hash, ESC, "[2J" and "12" make seven characters, the length of #RRGGBB, so checking
        // the length alone would let this through.
        QTest::newRow("escape inside") << u"#\x1b[2J12"_s << false;
        // Six or eight digits are valid, and seven between them are not.
        QTest::newRow("seven digits") << u"#0a1b2c3"_s << false;
        QTest::newRow("empty") << QString() << false;
    }

    void hexColor()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(DisplayText::isHexColor(text), valid);
    }
};

QTEST_GUILESS_MAIN(TestDisplayText)
#include "tst_displaytext.moc"
