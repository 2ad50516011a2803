// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// What the sync lets go up to a server: small files against the problem they
// are refused for, and valid files of the kinds calendar and contact
// programs write, which must go up.
#include "sync/itemcontent_p.h"

#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;
using Kind = ItemContent::Kind;
using Types = DavCollection::ContentTypes;

// The data table passes Kind values through Qt's meta type system, in addColumn() and QFETCH. The
// macro has to stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(Kind)

namespace {

// An iCalendar object around `components`, CRLF line ends.
QByteArray calendar(const QByteArray &components)
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quenor tests//EN\r\n" + components
        + "END:VCALENDAR\r\n";
}

QByteArray vevent(const QByteArray &uid, const QByteArray &extra = QByteArray())
{
    return "BEGIN:VEVENT\r\nUID:" + uid
        + "\r\nDTSTAMP:20270101T000000Z\r\nDTSTART:20270105T100000Z\r\nSUMMARY:Meeting\r\n" + extra
        + "END:VEVENT\r\n";
}

QByteArray card(const QByteArray &lines)
{
    return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + lines + "END:VCARD\r\n";
}

// Takes its argument by value, because replace() works in place and the caller's array has to stay
// as it is.
QByteArray withLf(QByteArray data)
{
    return data.replace("\r\n", "\n");
}

// A time zone has a TZID but no UID, and a STANDARD block nested inside it. The rows use it to
// show that a zone may accompany an event but is not an item by itself.
const QByteArray berlinZone = "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\n"
                              "DTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
                              "END:STANDARD\r\nEND:VTIMEZONE\r\n";

} // namespace

// One table feeds uploadProblem(): each row gives the file's bytes, the kind of item expected, the
// component types the collection takes and the pieces of text the refusal must contain. An empty
// list of pieces means the file must be accepted. The builders above keep line positions fixed, so
// rows can expect exact line numbers. translated() checks separately that the same refusals come
// out in German.
class TestItemChecks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The table compares English texts, so the variables that could select another language
        // are cleared or fixed before any row runs.
        qunsetenv("LANGUAGE");
        qunsetenv("LC_ALL");
        qunsetenv("LC_MESSAGES");
        qputenv("LANG", "C");
    }

    void uploadProblem_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<Types>("types"); // what the collection takes
        QTest::addColumn<QStringList>("problem"); // parts of the text; empty: it goes up

        // Default-constructed, so no type is set; the rows show that this means no restriction,
        // not that nothing is taken.
        const Types any;
        const Types events = DavCollection::Events;
        const QByteArray plain = calendar(vevent("e1"));
        const QByteArray contact = card("UID:c1\r\nFN:Ada Lovelace\r\nN:Lovelace;Ada;;;\r\n");

        // What has to go up.
        QTest::newRow("event, CRLF") << plain << Kind::Calendar << any << QStringList();
        QTest::newRow("event, LF") << withLf(plain) << Kind::Calendar << any << QStringList();
        // A continuation line may begin with a space or a tab; both forms occur here.
        QTest::newRow("folded lines")
            << calendar(vevent("e1", "DESCRIPTION:a long descrip\r\n tion over\r\n\tthree lines\r\n"))
            << Kind::Calendar << any << QStringList();
        // Unfolding joins "abc" and "def" to "abcdef", the UID of the second event. Read line by
        // line, the UIDs would be "abc" and "abcdef", and the file would be refused for having
        // two.
        QTest::newRow("folded UID line")
            << calendar("BEGIN:VEVENT\r\nUID:abc\r\n def\r\nDTSTART:20270105T100000Z\r\nEND:VEVENT\r\n"
                        "BEGIN:VEVENT\r\nUID:abcdef\r\nRECURRENCE-ID:20270112T100000Z\r\nEND:VEVENT\r\n")
            << Kind::Calendar << any << QStringList();
        QTest::newRow("non-ASCII UTF-8")
            << calendar(vevent("e1", "LOCATION:Café Kränzchen \xe2\x82\xac \xf0\x9f\x8e\x89\r\n"))
            << Kind::Calendar << any << QStringList();
        // The collection takes events only, yet the VTIMEZONE beside the event must not count as a
        // component of a wrong type.
        QTest::newRow("VTIMEZONE and VEVENT")
            << calendar(berlinZone + vevent("e1", "DTEND;TZID=Europe/Berlin:20270105T120000\r\n"))
            << Kind::Calendar << events << QStringList();
        // Three VEVENTs are still one item, since the series and its overrides share the UID r1.
        QTest::newRow("recurrence overrides") << calendar(berlinZone + vevent("r1", "RRULE:FREQ=WEEKLY\r\n")
            + vevent("r1", "RECURRENCE-ID:20270112T100000Z\r\n")
            + vevent("r1", "RECURRENCE-ID:20270119T100000Z\r\n"))
                                              << Kind::Calendar << events << QStringList();
        // The alarm's UID belongs to the nested VALARM. If it counted for the event, the VEVENT
        // would seem to have two UIDs.
        QTest::newRow("alarm with a UID of its own") << calendar(
            vevent("e1", "BEGIN:VALARM\r\nUID:alarm-1\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"))
                                                     << Kind::Calendar << any << QStringList();
        // The colon inside the quoted parameter does not end the name part, so the UID is "t1" and
        // not "c\":t1". Component and property names match in any letter case.
        QTest::newRow("UID with a parameter, lower case names") << QByteArray(
            "begin:vcalendar\nversion:2.0\nbegin:vtodo\nuid;x-a=\"b:c\":t1\nend:vtodo\nend:vcalendar\n")
                                                                << Kind::Calendar
                                                                << Types(DavCollection::Todos)
                                                                << QStringList();
        QTest::newRow("free/busy") << calendar("BEGIN:VFREEBUSY\r\nUID:f1\r\nEND:VFREEBUSY\r\n")
                                   << Kind::Calendar << any << QStringList();
        QTest::newRow("vCard 3") << contact << Kind::Contact << any << QStringList();
        // The UID value contains colons itself; only the first one on the line separates name and
        // value.
        QTest::newRow("vCard 4, LF, urn:uuid UID")
            << withLf("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:urn:uuid:4fbe8971-0bc3-424c-9c26-36c3e1eff6b1\r\n"
                      "FN:Zoë\r\nEND:VCARD\r\n")
            << Kind::Contact << any << QStringList();
        // Naming UTF-8 is accepted in either letter case, with or without quotes.
        QTest::newRow("CHARSET=UTF-8")
            << card("UID:c1\r\nFN;CHARSET=UTF-8:Zoë\r\nN;CHARSET=\"utf-8\":Zoë;;;;\r\n") << Kind::Contact
            << any << QStringList();
        QTest::newRow("vCard in a GroupDAV folder") << contact << Kind::Either << any << QStringList();
        QTest::newRow("event in a GroupDAV folder") << plain << Kind::Either << any << QStringList();

        // Text that is not UTF-8, or not meant as such.
        QTest::newRow("byte order mark, event")
            << "\xEF\xBB\xBF" + plain << Kind::Calendar << any << QStringList { u"byte order mark"_s };
        QTest::newRow("byte order mark, vCard")
            << "\xEF\xBB\xBF" + contact << Kind::Contact << any << QStringList { u"byte order mark"_s };
        QTest::newRow("Latin-1") << calendar(vevent("e1", "LOCATION:Caf\xe9\r\n")) << Kind::Calendar << any
                                 << QStringList { u"line 9 is not valid UTF-8"_s };
        // The literal is split after \x93 because A, d and a are hex digits too and would be read
        // as part of the escape.
        QTest::newRow("Windows-1252 quotes in a vCard") << card(
            "UID:c1\r\nFN:\x93"
            "Ada\x94\r\n") << Kind::Contact << any << QStringList { u"line 4 is not valid UTF-8"_s };
        QTest::newRow("a character split by a fold")
            << calendar(vevent("e1", "SUMMARY:T\xc3\r\n \xabst\r\n")) << Kind::Calendar << any
            << QStringList { u"line 9 is not valid UTF-8"_s };
        // ED A0 80 would decode to U+D800, a surrogate, which UTF-8 does not allow even though the
        // byte pattern looks like a three-byte character.
        QTest::newRow("UTF-8 encoded surrogate")
            << calendar(vevent("e1", "SUMMARY:\xed\xa0\x80\r\n")) << Kind::Calendar << any
            << QStringList { u"line 9 is not valid UTF-8"_s };
        // The value is plain ASCII, so the declaration alone is enough for a refusal. Both pieces
        // of text must be present.
        QTest::newRow("CHARSET=ISO-8859-1")
            << card("UID:c1\r\nFN;CHARSET=ISO-8859-1:Ada\r\n") << Kind::Contact << any
            << QStringList { u"line 4 declares the character set ISO-8859-1"_s, u"only UTF-8"_s };
        // The quotes around the parameter value are not part of the name shown.
        QTest::newRow("CHARSET in an event, quoted")
            << calendar(vevent("e1", "SUMMARY;CHARSET=\"windows-1252\":Meeting\r\n")) << Kind::Calendar << any
            << QStringList { u"line 9 declares the character set windows-1252"_s };

        // Line ends.
        QTest::newRow("CR line ends") << QByteArray(plain).replace("\r\n", "\r") << Kind::Calendar << any
                                      << QStringList { u"line 1 ends in a carriage return alone"_s };
        QTest::newRow("CR line ends, vCard") << QByteArray(contact).replace("\r\n",
            "\r") << Kind::Contact << any << QStringList { u"line 1 ends in a carriage return alone"_s };
        // A single CR within a value is refused as well, although all the other lines end in CRLF.
        QTest::newRow("one stray CR") << calendar(vevent("e1", "DESCRIPTION:one\rtwo\r\n")) << Kind::Calendar
                                      << any << QStringList { u"line 9 ends in a carriage return alone"_s };

        // Not one item.
        QTest::newRow("two vCards") << contact + card("UID:c2\r\nFN:Bob\r\n") << Kind::Contact << any
                                    << QStringList { u"it holds 2 vCards"_s };
        // The three cards are identical, so the count is of cards and not of different UIDs.
        QTest::newRow("three vCards in a GroupDAV folder")
            << contact + contact + contact << Kind::Either << any << QStringList { u"it holds 3 vCards"_s };
        QTest::newRow("two iCalendar objects") << plain + calendar(vevent("e2")) << Kind::Calendar << any
                                               << QStringList { u"it holds 2 iCalendar objects"_s };
        QTest::newRow("vCard without UID")
            << card("FN:Ada\r\n") << Kind::Contact << any << QStringList { u"its VCARD has no UID"_s };
        QTest::newRow("vCard with two UIDs") << card("UID:a\r\nFN:Ada\r\nUID:b\r\n") << Kind::Contact << any
                                             << QStringList { u"its VCARD has more than one UID"_s };
        QTest::newRow("event without UID")
            << calendar("BEGIN:VEVENT\r\nDTSTART:20270105T100000Z\r\nEND:VEVENT\r\n") << Kind::Calendar << any
            << QStringList { u"its VEVENT has no UID"_s };
        // The event before it has a UID, but that does not cover the override: each VEVENT needs
        // its own.
        QTest::newRow("override without UID")
            << calendar(vevent("r1") + "BEGIN:VEVENT\r\nRECURRENCE-ID:20270112T100000Z\r\nEND:VEVENT\r\n")
            << Kind::Calendar << any << QStringList { u"its VEVENT has no UID"_s };
        // Two UID lines in one component get a text of their own, unlike two components with
        // different UIDs, where both values are named.
        QTest::newRow("event with two UID lines")
            << calendar(vevent("e1", "UID:e2\r\n")) << Kind::Calendar << any
            << QStringList { u"its VEVENT has more than one UID"_s };
        QTest::newRow("two events") << calendar(vevent("e1") + vevent("e2")) << Kind::Calendar << any
                                    << QStringList { u"more than one UID (e1 and e2)"_s };
        QTest::newRow("event and task")
            << calendar(vevent("e1") + "BEGIN:VTODO\r\nUID:t1\r\nEND:VTODO\r\n") << Kind::Calendar << any
            << QStringList { u"more than one UID (e1 and t1)"_s };
        // The second UID is "e", the byte 0x01 and "2"; it is shown as "e2". The literal is split
        // because \x012 would be read as one escape.
        QTest::newRow("UID with a control character shown without it") << calendar(vevent("e1")
            + vevent("e\x01"
                     "2")) << Kind::Calendar << any << QStringList { u"(e1 and e2)"_s };

        // Not complete, or not what the collection takes.
        QTest::newRow("empty") << QByteArray() << Kind::Calendar << any
                               << QStringList { u"not one complete iCalendar object"_s };
        // END:VCALENDAR arrives while the VEVENT is still open, so the object is not complete.
        QTest::newRow("event end missing") << calendar("BEGIN:VEVENT\r\nUID:e1\r\n") << Kind::Calendar << any
                                           << QStringList { u"not one complete iCalendar object"_s };
        QTest::newRow("ends do not match")
            << calendar("BEGIN:VEVENT\r\nUID:e1\r\nEND:VTODO\r\n") << Kind::Calendar << any
            << QStringList { u"not one complete iCalendar object"_s };
        // The second BEGIN opens a nested object and the single END closes only that one. The file
        // is reported as incomplete, not as two objects.
        QTest::newRow("BEGIN line twice") << "BEGIN:VCALENDAR\r\n" + plain << Kind::Calendar << any
                                          << QStringList { u"not one complete iCalendar object"_s };
        QTest::newRow("vCard cut off") << QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c1\r\n")
                                       << Kind::Contact << any << QStringList { u"not one complete vCard"_s };
        QTest::newRow("vCard in a calendar")
            << contact << Kind::Calendar << any << QStringList { u"not one complete iCalendar object"_s };
        // Either kind would be fine alone; together they are neither, and the text names both
        // possibilities.
        QTest::newRow("event and vCard in a GroupDAV folder")
            << plain + contact << Kind::Either << any
            << QStringList { u"neither one complete iCalendar object nor a vCard"_s };
        // The object is complete and well nested, but a zone alone gives nothing to store as an
        // item.
        QTest::newRow("time zone only")
            << calendar(berlinZone) << Kind::Calendar << any
            << QStringList { u"it holds no event, task, journal entry or free/busy time"_s };
        QTest::newRow("task in an events calendar")
            << calendar("BEGIN:VTODO\r\nUID:t1\r\nEND:VTODO\r\n") << Kind::Calendar << events
            << QStringList { u"the calendar takes no VTODO components"_s };
    }

    void uploadProblem()
    {
        QFETCH(QByteArray, data);
        QFETCH(Kind, kind);
        QFETCH(Types, types);
        QFETCH(QStringList, problem);

        const QString text = ItemContent::uploadProblem(data, kind, types);
        // Accepted files give an empty text. If the check fails, the unexpected reason is printed,
        // and the early return keeps these rows from the opposite check below.
        if (problem.isEmpty()) {
            QVERIFY2(text.isEmpty(), qPrintable(text));
            return;
        }
        QVERIFY(!text.isEmpty());
        // The rows list only pieces of the text, so the wording around them may change without
        // breaking the table.
        for (const QString &part : std::as_const(problem))
            QVERIFY2(text.contains(part), qPrintable(text));
        // One line: the caller puts the file's name in front of it.
        QVERIFY2(!text.contains(u'\n') && !text.contains(u'\r'), qPrintable(text));
    }

    // The texts follow the user's language.
    void translated()
    {
        qputenv("LANGUAGE", "de");
        const QString bom
            = ItemContent::uploadProblem("\xEF\xBB\xBF" + calendar(vevent("e1")), Kind::Calendar, {});
        const QString uid = ItemContent::uploadProblem(card("FN:Ada\r\n"), Kind::Contact, {});
        // Unset before the checks, because a failing QVERIFY2 returns at once and would leave
        // German switched on.
        qunsetenv("LANGUAGE");
        // The English text says "byte order mark", so the hyphens and capitals are found only in
        // the translation.
        QVERIFY2(bom.contains(u"Byte-Order-Mark"_s), qPrintable(bom));
        // The component name stays the same in both languages, so finding VCARD proves little by
        // itself; the English "has no UID" must be gone too.
        QVERIFY2(uid.contains(u"VCARD"_s) && !uid.contains(u"has no UID"_s), qPrintable(uid));
    }
};

QTEST_GUILESS_MAIN(TestItemChecks)
#include "tst_itemchecks.moc"
