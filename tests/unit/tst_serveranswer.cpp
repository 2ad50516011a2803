// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
//
// What is read from the body of a failed answer: captured DAV:error bodies,
// text answers and error pages, and bodies that must give nothing.
#include "framework/serveranswer_p.h"

#include <QDomDocument>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;

// The tables feed three functions: readServerAnswer, which takes body, content type and status and
// gives a condition and a description; serverText, which turns a text into one clean line of
// limited length; and davErrorConditions, which reads an element already parsed.
class TestServerAnswer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bodies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("condition");
        QTest::addColumn<QString>("description");

        QTest::newRow("Cyrus, invalid event")
            << QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                          "<D:error xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                          "<C:valid-calendar-data/><D:responsedescription>DTEND must occur after DTSTART"
                          "</D:responsedescription></D:error>")
            << u"application/xml; charset=utf-8"_s << 403 << u"valid-calendar-data"_s
            << u"DTEND must occur after DTSTART"_s;
        QTest::newRow("Cyrus, result limit")
            << QByteArray("<D:error xmlns:D=\"DAV:\"><D:number-of-matches-within-limits/></D:error>")
            << u"text/xml"_s << 403 << u"number-of-matches-within-limits"_s << QString();
        // An href inside a condition is trimmed and put in parentheses behind the name, so the
        // white space around /cal/other.ics does not matter.
        QTest::newRow("UID conflict names the other item") << QByteArray(
            "<d:error xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">\n"
            "  <c:no-uid-conflict>\n    <d:href>/cal/other.ics</d:href>\n  </c:no-uid-conflict>\n"
            "</d:error>") << u"application/xml"_s << 409 << u"no-uid-conflict (/cal/other.ics)"_s
                                                           << QString();
        // The prefixes ns0 and ns1 are as good as D and C: elements are known by their namespace,
        // and the prefix is left out of the result.
        QTest::newRow("Radicale, CardDAV UID conflict")
            << QByteArray("<?xml version='1.0' encoding='utf-8'?>\n<ns0:error xmlns:ns0=\"DAV:\" "
                          "xmlns:ns1=\"urn:ietf:params:xml:ns:carddav\"><ns1:no-uid-conflict /></ns0:error>")
            << u"text/xml; charset=utf-8"_s << 409 << u"no-uid-conflict"_s << QString();
        QTest::newRow("Radicale, plain refusal")
            << QByteArray("Action on the requested resource refused.") << u"text/plain"_s << 403 << QString()
            << u"Action on the requested resource refused."_s;
        QTest::newRow("Xandikos, description only")
            << QByteArray("Path /cal/x.ics not found.") << u"text/plain; encoding=\"utf-8\""_s << 404
            << QString() << u"Path /cal/x.ics not found."_s;
        // Elements in the server's own namespace are no conditions: exception is left out and
        // message becomes the description. The two real conditions are joined with a comma in
        // document order.
        QTest::newRow("two conditions, sabre/dav message")
            << QByteArray("<d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\" "
                          "xmlns:card=\"urn:ietf:params:xml:ns:carddav\">"
                          "<s:exception>Sabre\\DAV\\Exception\\Forbidden</s:exception>"
                          "<card:valid-address-data/><card:supported-address-data/>"
                          "<s:message>vCard 2.1 is not accepted</s:message></d:error>")
            << u"application/xml; charset=utf-8"_s << 403 << u"valid-address-data, supported-address-data"_s
            << u"vCard 2.1 is not accepted"_s;
        QTest::newRow("RFC 6578 sync token")
            << QByteArray("<D:error xmlns:D=\"DAV:\"><D:valid-sync-token/></D:error>") << u"text/xml"_s << 403
            << u"valid-sync-token"_s << QString();
        QTest::newRow("SOGo, plain text without type")
            << QByteArray("Bad color format (should be '#XXXXXXXX')") << QString() << 400 << QString()
            << u"Bad color format (should be '#XXXXXXXX')"_s;
        // A control character becomes a space and runs of spaces become one, so ESC gives "Refused
        // ]0;owned" and BEL before a space adds nothing. The line break becomes a dash, and C2 9B,
        // which is U+009B, vanishes at the start of its line. The literal is split after x9b
        // because 3 and 1 would otherwise be read as more hex digits.
        QTest::newRow("control characters")
            << QByteArray("Refused\x1b]0;owned\x07 by\tpolicy\r\n\xc2\x9b"
                          "31m now\xe2\x80\xae reversed")
            << u"text/plain"_s << 403 << QString() << u"Refused ]0;owned by policy — 31m now reversed"_s;
        // Inside XML a line break is mere white space and gives a space, not the dash that joins
        // lines of plain text.
        QTest::newRow("control characters in a description")
            << QByteArray("<D:error xmlns:D=\"DAV:\"><D:responsedescription>bad\xc2\x9b"
                          "2J\nline\xe2\x80\xae!"
                          "</D:responsedescription></D:error>")
            << u"text/xml"_s << 400 << QString() << u"bad 2J line !"_s;
        // The first line only repeats status 403, so it goes; the empty line gives nothing, and
        // the two left are joined with a dash.
        QTest::newRow("status line dropped, lines joined")
            << QByteArray("403 Forbidden\n\nYou may not write here\nAsk the admin.\n") << u"text/plain"_s
            << 403 << QString() << u"You may not write here — Ask the admin."_s;
        // The title and the style sheet are left out and entities are decoded. The bare heading
        // Forbidden stays, while the next row drops a heading that begins with the status number.
        QTest::newRow("Apache error page")
            << QByteArray("<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>\n"
                          "<title>403 Forbidden</title>\n<style>p { color: red }</style></head><body>\n"
                          "<h1>Forbidden</h1>\n<p>You don't have permission to access this resource &amp; "
                          "others.</p>\n<hr>\n<address>Apache/2.4.57 (Debian) Server at 127.0.0.1 Port "
                          "80</address>\n</body></html>\n")
            << u"text/html; charset=iso-8859-1"_s << 403 << QString()
            << u"Forbidden — You don't have permission to access this resource & others. Apache/2.4.57 "
               "(Debian) Server at 127.0.0.1 Port 80"_s;
        QTest::newRow("HTML without a type")
            << QByteArray("<html><body><h1>502 Bad Gateway</h1><p>nginx</p></body></html>") << QString()
            << 502 << QString() << u"nginx"_s;
        // With no content type the body itself has to show that it is XML, behind a three-byte
        // BOM, a line break and two spaces.
        QTest::newRow("BOM and white space before the XML")
            << QByteArray("\xef\xbb\xbf\n  <D:error xmlns:D=\"DAV:\"><D:lock-token-submitted/></D:error>")
            << QString() << 423 << u"lock-token-submitted"_s << QString();
        // Given nothing usable, nothing is said.
        QTest::newRow("empty") << QByteArray() << u"text/plain"_s << 500 << QString() << QString();
        QTest::newRow("white space") << QByteArray(" \r\n\t") << QString() << 500 << QString() << QString();
        QTest::newRow("only the status")
            << QByteArray("404 Not Found") << u"text/plain"_s << 404 << QString() << QString();
        // Well-formed XML that is no DAV:error gives nothing; neither its markup nor its href is
        // quoted as text.
        QTest::newRow("multistatus, not an error")
            << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/a</d:href></d:response>"
                          "</d:multistatus>")
            << u"text/xml"_s << 403 << QString() << QString();
        QTest::newRow("error in another namespace")
            << QByteArray("<error xmlns=\"urn:example\"><valid-calendar-data/></error>") << u"text/xml"_s
            << 403 << QString() << QString();
        // The length is given because the bytes hold zeros, at which a plain C string would end: 8
        // bytes of signature, 4 up to the second carriage return and 4 of IHDR make 16.
        QTest::newRow("binary") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) << u"image/png"_s << 500
                                << QString() << QString();
        // The byte E9 followed by a space or the end is not valid UTF-8, and no charset was named,
        // so the text is not guessed at.
        QTest::newRow("not UTF-8") << QByteArray("caf\xe9 ferm\xe9") << QString() << 503 << QString()
                                   << QString();
        // The text stops inside a start tag. What was read before that point counts, so the reader
        // cannot insist on a well-formed document.
        QTest::newRow("cut-off XML keeps what came")
            << QByteArray("<D:error xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                          "<C:supported-calendar-component/><D:responsedesc")
            << u"text/xml"_s << 403 << u"supported-calendar-component"_s << QString();
    }

    void bodies()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, contentType);
        QFETCH(int, status);
        QFETCH(QString, condition);
        QFETCH(QString, description);
        const ServerAnswer said = readServerAnswer(body, contentType, status);
        QCOMPARE(said.condition, condition);
        QCOMPARE(said.description, description);
    }

    // A huge answer is quoted in one clipped line, read from its start only.
    void hugeBodies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("contentType");
        QByteArray words;
        // The phrase has 55 bytes; 19065 of them make 1048575, one short of the limit, so one more
        // is added and words ends at 1048630 bytes.
        while (words.size() < 1024 * 1024) {
            words += "the server refuses this request for reasons of its own ";
        }
        QTest::newRow("plain text") << words << u"text/plain"_s;
        QTest::newRow("one long line") << QByteArray(200000, 'x') << QString();
        QTest::newRow("description") << "<D:error xmlns:D=\"DAV:\"><D:responsedescription>" + words
                + "</D:responsedescription></D:error>"
                                     << u"text/xml"_s;
        // Cut inside a character where the scan stops: still text.
        QTest::newRow("multibyte") << QByteArray(16383, 'a') + "\xc3\xa9" + QByteArray(100, 'b') << QString();
    }

    void hugeBodies()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, contentType);
        // In the multibyte row é takes the 16384th and 16385th byte, so a scan of 16384 bytes ends
        // on its first half and must not take the body for binary data.
        const QString description = readServerAnswer(body, contentType, 500).description;
        // The ellipsis is one QChar and is part of the limit, so maxServerText - 1 characters of
        // the answer remain.
        QCOMPARE(description.size(), maxServerText);
        QVERIFY(description.endsWith(u'…'));
        QVERIFY(!description.contains(u'\n'));
    }

    void cleanText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("clean");
        QTest::newRow("plain") << u"DTEND must occur after DTSTART"_s << u"DTEND must occur after DTSTART"_s;
        // The _s literal carries its length, so the zero character does not end it. Controls turn
        // into spaces rather than disappear, which keeps the words beside them apart.
        QTest::newRow("C0, DEL") << u"a\u0000b\u0007c\u001bd\u007fe"_s << u"a b c d e"_s;
        QTest::newRow("C1") << u"a\u0085b\u009bc"_s << u"a b c"_s;
        QTest::newRow("bidi and line separators") << u"a\u202eb\u2066c\u2028d\u2029e"_s << u"a b c d e"_s;
        QTest::newRow("white space runs") << u"  a \t\r\n b  "_s << u"a b"_s;
        QTest::newRow("non-ASCII stays") << u"Termin über Ärger — ✓"_s << u"Termin über Ärger — ✓"_s;
        // The limit itself is allowed: cutting starts at one character more, and then the last
        // place goes to the ellipsis.
        QTest::newRow("exactly the limit") << QString(maxServerText, u'x') << QString(maxServerText, u'x');
        QTest::newRow("one more") << QString(maxServerText + 1, u'x')
                                  << QString(maxServerText - 1, u'x') + u'…';
        // A character outside the BMP is not cut in half.
        QTest::newRow("surrogate pair at the cut")
            << QString(maxServerText - 2, u'x') + u"😀😀"_s << QString(maxServerText - 2, u'x') + u'…';
    }

    void cleanText()
    {
        QFETCH(QString, text);
        QFETCH(QString, clean);
        // In the surrogate pair row the text has maxServerText + 2 units, two for each 😀. Keeping
        // maxServerText - 1 of them would split the first pair, so it goes whole and the result,
        // with its ellipsis, is maxServerText - 1 units long.
        QCOMPARE(serverText(text), clean);
    }

    // The conditions of a response's DAV:error inside a multistatus.
    void conditionsOfParsedError()
    {
        QDomDocument document;
        // The true switches on namespace processing, without which QDom elements have neither a
        // namespace nor a local name to match.
        QVERIFY(document.setContent(
            QByteArray(
                "<d:error xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">"
                "<c:no-uid-conflict><d:href>/cal/b.ics</d:href></c:no-uid-conflict>"
                "<d:responsedescription>taken</d:responsedescription><c:max-resource-size/></d:error>"),
            true));
        QCOMPARE(davErrorConditions(document.documentElement()),
            u"no-uid-conflict (/cal/b.ics), max-resource-size"_s);
        QVERIFY(davErrorConditions(QDomElement()).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestServerAnswer)
#include "tst_serveranswer.moc"
