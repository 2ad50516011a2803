// Reading a server's XML answer: what parses like QDom, and what is refused
// because it only serves to exhaust the client; the streaming multistatus
// reader, which must not depend on how the bytes arrive.
#include "dialects/caldavprotocol_p.h"
#include "dialects/carddavprotocol_p.h"
#include "dialects/davnamespaces_p.h"
#include "dialects/groupdavprotocol_p.h"
#include "dialects/multistatusreader_p.h"
#include "dialects/xmlanswerparser_p.h"
#include "dialects/xmlhelpers_p.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;

namespace {

// Builds a well-formed document with the given number of element levels, so both loops start at 1
// to leave one level to the root. nested(3) is the root with two d:prop inside it; a depth of 1 or
// less gives the bare root.
QByteArray nested(int depth)
{
    // The multistatus element itself is one level.
    QByteArray doc = "<d:multistatus xmlns:d=\"DAV:\">";
    for (int i = 1; i < depth; ++i) {
        doc += "<d:prop>";
    }
    for (int i = 1; i < depth; ++i) {
        doc += "</d:prop>";
    }
    return doc + "</d:multistatus>";
}

// Returns the content of a test data file, or an empty array if it can't be opened, so a caller
// that needs the file has to check for emptiness. QUENOR_TEST_DATA_DIR must be a string literal,
// as it is joined to the slash at compile time.
QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(QUENOR_TEST_DATA_DIR "/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Everything the reader found, as one text to compare.
struct Transcript
{
    QString text;
    // The result of finish(). The text is filled in even when this is false, with whatever was
    // reported up to the failure.
    bool ok = false;
};

// Feeds data to a fresh reader, split at the given offsets, and writes down all that it reports.
// The cuts must ascend and lie within data: for ten bytes, { 3, 7 } gives pieces of 3, 4 and 3
// bytes. No cuts means a single addData() with everything.
Transcript readInPieces(const QByteArray &data, const QList<qsizetype> &cuts, bool buildElements)
{
    Transcript transcript;
    MultistatusReader reader([&transcript](const DavResponseRead &response) {
        QString &t = transcript.text;
        t += u"response " + response.href + u" | " + response.status + u" | " + response.errorCondition
            + u'\n';
        // The three flags are printed as adjacent digits in the order hasData, hasResourceType,
        // isCollection. "110" is thus a propstat with data and a resource type that is not a
        // collection.
        for (const DavPropstatRead &propstat : response.propstats) {
            t += u"  propstat " + propstat.status + u" | " + propstat.etag + u" | " + propstat.data + u" | "
                + QString::number(propstat.hasData) + QString::number(propstat.hasResourceType)
                + QString::number(propstat.isCollection) + u'\n';
            if (!propstat.document.isNull()) {
                // An indent of -1 makes QDom add no white space of its own, so the text shows just
                // what the reader built.
                t += propstat.document.toString(-1) + u'\n';
                // The fragment holds the same elements.
                QDomDocument fromFragment;
                // The target document is passed in because QDom nodes are created through a
                // document; appending the result makes it the root, so both documents can be
                // compared as whole texts.
                fromFragment.appendChild(propstat.fragmentElement().toDom(fromFragment));
                if (fromFragment.toString(-1) != propstat.document.toString(-1)) {
                    // A difference goes into the transcript instead of failing here, as this
                    // helper is not a test slot. readerIgnoresHowBytesArrive() searches for these
                    // words, so both places must keep the same wording.
                    t += u"fragment differs: "_s + fromFragment.toString(-1) + u'\n';
                }
            }
        }
    });
    reader.setDataProperty(u"urn:ietf:params:xml:ns:caldav"_s, u"calendar-data"_s);
    reader.setBuildElements(buildElements);
    // Fragments follow the same switch as elements because the callback above compares the two
    // whenever a document was built.
    reader.setBuildFragments(buildElements);
    qsizetype from = 0;
    for (const qsizetype cut : cuts) {
        reader.addData(data.mid(from, cut - from));
        from = cut;
    }
    reader.addData(data.mid(from));
    transcript.ok = reader.finish();
    // Read after finish(), when the whole answer has been seen. The line is written even if the
    // token is empty, and it ends the transcript without a line feed.
    transcript.text += u"token " + reader.syncToken();
    return transcript;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot with the suffix _data supplies the rows for
// its namesake. The first tests check parseXmlAnswer(), which fills a DOM; the later ones check
// MultistatusReader, which takes bytes through addData(), hands responses to a callback and gives
// its verdict in finish(). Several tests hold one way of reading against another, so both must
// change together.
class TestXmlAnswerParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // These rows also serve readerRefuses(), so each verdict must hold for both parsers. An
    // accepted row needs a multistatus root in the DAV: namespace, since parses() checks for it.
    void parses_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("multistatus") << QByteArray(
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/a</d:href>"
            "</d:response></d:multistatus>")
                                     << true;
        // The limit is inclusive: a document of exactly maxXmlAnswerDepth levels passes, and the
        // next row shows that one more does not.
        QTest::newRow("deepest allowed") << nested(maxXmlAnswerDepth) << true;
        QTest::newRow("one level deeper") << nested(maxXmlAnswerDepth + 1) << false;
        // The entity stands for a single character, so expanding it would cost nothing; the answer
        // is expected to be refused all the same.
        QTest::newRow("harmless DTD") << QByteArray("<!DOCTYPE m [ <!ENTITY a \"x\"> ]><m>&a;</m>") << false;
        QTest::newRow("external entity")
            << QByteArray("<!DOCTYPE m [ <!ENTITY e SYSTEM \"file:///etc/passwd\"> ]><m>&e;</m>") << false;
        QTest::newRow("not well-formed")
            << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:response>") << false;
        // The bytes FF and FE occur nowhere in valid UTF-8, whatever surrounds them.
        QTest::newRow("invalid UTF-8") << QByteArray("<m>\xff\xfe</m>") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void parses()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, accepted);
        QDomDocument document;
        // The document starts with content so that the check for a null root below proves
        // something: after a refusal the earlier element must be gone, not merely left unreplaced.
        document.setContent(u"<old/>"_s);
        QCOMPARE(parseXmlAnswer(data, document), accepted);
        if (accepted) {
            // The local name and namespace are compared, not the prefix, which a server may choose
            // freely.
            QCOMPARE(document.documentElement().localName(), u"multistatus"_s);
            QCOMPARE(document.documentElement().namespaceURI(), u"DAV:"_s);
        } else {
            QVERIFY(document.documentElement().isNull());
        }
    }

    // A few kilobytes of entity declarations would otherwise become
    // gigabytes of text in the DOM; one entity below the parser's own
    // per-entity limit, referenced many times, gets past that limit.
    void refusesEntityExpansion()
    {
        // About 64 KB of input: 4000 characters in the entity and 20,000 references of three
        // bytes. Expanded, it would be 4000 * 20,000 = 80 million characters.
        QByteArray doc = "<!DOCTYPE m [ <!ENTITY a \"" + QByteArray(4000, 'a') + "\"> ]><m>";
        for (int i = 0; i < 20000; ++i) {
            doc += "&a;";
        }
        doc += "</m>";
        QDomDocument document;
        QVERIFY(!parseXmlAnswer(doc, document));
        QVERIFY(document.documentElement().isNull());
    }

    // Building a DOM takes time quadratic in the nesting depth: 100,000
    // levels took minutes before they were refused.
    void refusesDeepNestingWithoutBuildingIt()
    {
        QDomDocument document;
        QVERIFY(!parseXmlAnswer(nested(100000), document));
    }

    void readerRefuses_data() { parses_data(); }

    // The streaming reader accepts and refuses what the DOM reader does.
    void readerRefuses()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, accepted);
        int responses = 0;
        MultistatusReader reader([&responses](const DavResponseRead &) {
            ++responses;
        });
        reader.addData(data);
        QCOMPARE(reader.finish(), accepted);
        // Asked after finish(), because an answer that merely stops too early can't be told from
        // one still arriving until the end of input is declared.
        QCOMPARE(reader.hasFailed(), !accepted);
        // One response is expected for the accepted row that contains one, and none for the
        // accepted row of bare nesting. The row that breaks off inside an open response must not
        // report it either.
        QCOMPARE(responses, accepted && data.contains("response") ? 1 : 0);
    }

    void readerRefusesEntityExpansionAndDepth()
    {
        QByteArray bomb = "<!DOCTYPE m [ <!ENTITY a \"" + QByteArray(4000, 'a') + "\"> ]><m>";
        for (int i = 0; i < 20000; ++i) {
            bomb += "&a;";
        }
        // The explicit QByteArray gives both list entries the same type, which the braced list
        // needs; with Qt's string builder enabled, the sum would have a type of its own.
        for (const QByteArray &data : { QByteArray(bomb + "</m>"), nested(100000) }) {
            MultistatusReader reader([](const DavResponseRead &) {});
            reader.addData(data);
            // Checked before finish(): the refusal has to come while data is being added, not at
            // the end of the answer. finish() must then stick to it.
            QVERIFY(reader.hasFailed());
            QVERIFY(!reader.finish());
        }
    }

    void readerFindsWhatTheAnswerSays()
    {
        const Transcript transcript
            = readInPieces(fixture(u"multistatus/sync-collection-mixed.xml"_s), {}, false);
        QVERIFY(transcript.ok);
        // The href stays percent-encoded as sent, while the ETag and the data are unescaped. A
        // response with a status of its own has no propstat line, and the one with 507 also
        // carries its error condition.
        const QString expected
            = u"response /cal/Z%C3%BCrich.ics |  | \n"
              "  propstat HTTP/1.1 200 OK | \"z&1\" | BEGIN:VCALENDAR\r\nSUMMARY:Zürich € 𝄞 <b>\n"
              "DESCRIPTION:<raw> & \nEND:VCALENDAR\n | 110\n"
              "response /cal/sub/ |  | \n"
              "  propstat HTTP/1.1 200 OK |  |  | 011\n"
              "response /cal/gone.ics | HTTP/1.1 404 Not Found | \n"
              "response /cal/ | HTTP/1.1 507 Insufficient Storage | number-of-matches-within-limits\n"
              "token http://example.com/ns/sync/1234"_s;
        QCOMPARE(transcript.text, expected);
    }

    void readerIgnoresHowBytesArrive_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("buildElements");
        QTest::newRow("sync-collection") << u"multistatus/sync-collection-mixed.xml"_s << false;
        QTest::newRow("sync-collection, elements") << u"multistatus/sync-collection-mixed.xml"_s << true;
        QTest::newRow("multiget") << u"multiget-mixed.xml"_s << false;
        QTest::newRow("discovery, elements") << u"multistatus/caldav-home-depth1.xml"_s << true;
    }

    // Split in two at every byte, and one byte at a time.
    void readerIgnoresHowBytesArrive()
    {
        QFETCH(QString, name);
        QFETCH(bool, buildElements);
        const QByteArray data = fixture(name);
        // Tells a fixture that could not be read from an answer that the reader refused.
        QVERIFY(!data.isEmpty());
        const Transcript whole = readInPieces(data, {}, buildElements);
        QVERIFY(whole.ok);
        // One check on the unsplit run is enough: the later transcripts must equal this text, so a
        // difference appearing in them would fail the comparison.
        QVERIFY2(!whole.text.contains(u"fragment differs"_s), qPrintable(whole.text));
        // Runs from 1 to size - 1, so neither part is empty. The whole fixture is read again for
        // each cut, which makes the time grow with the square of its size; keep these fixtures
        // small.
        for (qsizetype cut = 1; cut < data.size(); ++cut) {
            const Transcript split = readInPieces(data, { cut }, buildElements);
            QVERIFY2(split.ok, qPrintable(QString::number(cut)));
            QCOMPARE(split.text, whole.text);
        }
        QList<qsizetype> everyByte;
        // Cuts at 1 to size - 1 give pieces of one byte, the last of them added by readInPieces()
        // after its loop.
        for (qsizetype cut = 1; cut < data.size(); ++cut) {
            everyByte.append(cut);
        }
        const Transcript bytewise = readInPieces(data, everyByte, buildElements);
        QVERIFY(bytewise.ok);
        QCOMPARE(bytewise.text, whole.text);
    }

    // Long texts reach the reader in pieces; what it collects is the text
    // as written, whatever falls at a piece's edge: a character of several
    // bytes, a reference, the end of a CDATA section, markup in quotes.
    void longTextsKeepTheirData_data()
    {
        QTest::addColumn<QByteArray>("raw"); // longer than the length that is cut
        QTest::addColumn<QString>("text"); // what it reads as
        // Repeats a unit until the raw text exceeds 300 KiB, counted in bytes. For "&amp;" that is
        // 307200 / 5 + 1 = 61441 repeats, read as 61441 characters. The text must be what a single
        // unit reads as, since it is repeated as often.
        const auto repeated = [](const char *unit, const QString &text) {
            const int repeats = int(300 * 1024 / qstrlen(unit)) + 1;
            QTest::addRow("%s", unit) << QByteArray(unit).repeated(repeats) << text.repeated(repeats);
        };
        // XML reads a line end as LF (XML 1.0, 2.11).
        repeated("DESCRIPTION:abc\r\n", u"DESCRIPTION:abc\n"_s);
        // These characters take two, three and four bytes in UTF-8, and the last one is a
        // surrogate pair in a QString.
        repeated("Zürich € 𝄞 ", u"Zürich € 𝄞 "_s);
        repeated("a&amp;b&lt;c&#x263A;d&#65;", u"a&b<c\u263AdA"_s);
        // A CDATA section can't contain its own end mark, so the mark is spread over two: the
        // first holds x<y>]] and the second >z, which join to x<y>]]>z.
        repeated("<![CDATA[x<y>]]]]><![CDATA[>z]]>", u"x<y>]]>z"_s);
        // The comment contains a > and a ]]> that end nothing, and the text on either side of it
        // must join up.
        repeated("a<!-- > ]]> -->b", u"ab"_s);
        repeated("&amp;", u"&"_s);
        // One long CDATA section whose end falls where a cut would be due.
        for (const qsizetype before : { 64 * 1024 - 2, 64 * 1024 - 1, 64 * 1024 }) {
            QTest::addRow("CDATA ending at %lld", qlonglong(before))
                << "<![CDATA[" + QByteArray(before, 'x') + "]]><![CDATA[y]]>" << QString(before, u'x') + u'y';
        }
    }

    void longTextsKeepTheirData()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QString, text);
        // The attribute of d:href holds a bare >, which XML allows inside quotes, so it must not
        // be taken for the end of the tag.
        const QByteArray answer
            = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" )"
              R"(xmlns:c="urn:ietf:params:xml:ns:caldav"><d:response><d:href a="x>y">/a.ics</d:href>)"
              "<d:propstat><d:prop><c:calendar-data>"
            + raw
            + "</c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
              "</d:multistatus>";
        // The last size hands over the whole answer in one call, so that any cutting is left to
        // the reader itself.
        for (const qsizetype piece : { qsizetype(1000), qsizetype(16 * 1024), answer.size() }) {
            QString data;
            int responses = 0;
            MultistatusReader reader([&](const DavResponseRead &response) {
                ++responses;
                // value(0) yields an empty propstat if there is none, so a missing one shows up as
                // a failed comparison and not as an access out of range.
                data = response.propstats.value(0).data;
            });
            reader.setDataProperty(u"urn:ietf:params:xml:ns:caldav"_s, u"calendar-data"_s);
            for (qsizetype from = 0; from < answer.size(); from += piece)
                reader.addData(answer.mid(from, piece));
            QVERIFY2(reader.finish(), qPrintable(reader.failureText()));
            QCOMPARE(responses, 1);
            // Sizes are compared first because two numbers tell more about lost or doubled text
            // than two strings of this length.
            QCOMPARE(data.size(), text.size());
            QCOMPARE(data, text);
        }
    }

    // The bounds of a reader: responses past the count end it before they
    // are handed over; data over its size comes as none.
    void readerBounds()
    {
        QByteArray responses;
        // Builds five responses, /0.ics to /4.ics, with 100, 200, 300, 400 and 500 bytes of data,
        // so that both bounds set below fall inside the series.
        for (int i = 0; i < 5; ++i)
            responses += "<d:response><d:href>/" + QByteArray::number(i)
                + ".ics</d:href><d:propstat><d:prop><c:calendar-data>" + QByteArray(100 + i * 100, 'x')
                + "</c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
        const QByteArray answer = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" )"
                                  R"(xmlns:c="urn:ietf:params:xml:ns:caldav">)"
            + responses + "</d:multistatus>";
        QStringList seen;
        MultistatusReader reader([&seen](const DavResponseRead &response) {
            const DavPropstatRead &p = response.propstats.value(0);
            seen.append(response.href + u' ' + QString::number(p.data.size())
                + (p.dataTooLarge ? u" too large"_s : QString()));
        });
        reader.setDataProperty(u"urn:ietf:params:xml:ns:caldav"_s, u"calendar-data"_s);
        // Inclusive: the 300 bytes of /2.ics are kept, while the 400 of /3.ics are dropped and
        // flagged. Oversized data does not stop the reader, as /3.ics is still handed over.
        reader.setMaximumDataSize(300);
        reader.setMaximumResponses(4);
        reader.addData(answer);
        QVERIFY(reader.isOverResponseBound());
        // The answer is well-formed, but going over the response bound counts as failure, even
        // though four responses have already reached the callback.
        QVERIFY(!reader.finish());
        QCOMPARE(seen,
            QStringList({ u"/0.ics 100"_s, u"/1.ics 200"_s, u"/2.ics 300"_s, u"/3.ics 0 too large"_s }));
    }

    // What the dialects and discovery read from a propstat's fragment is
    // what they read from its QDomElement.
    void fragmentsReadAsElements_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("calendar home") << fixture(u"multistatus/caldav-home-depth1.xml"_s);
        // Shapes on which two readers could easily disagree: collection types inside a foreign
        // wrapper or outside resourcetype, text spread over a child and a CDATA section, component
        // names in mixed case, missing or in a foreign namespace, nested and foreign privileges,
        // an empty prop, and a propstat without any. The test asks for agreement, not for a
        // particular reading.
        QTest::newRow("odd shapes") << QByteArray(
            "<d:multistatus xmlns:d=\"DAV:\" xmlns:g=\"http://groupdav.org/\" "
            "xmlns:c=\"urn:ietf:params:xml:ns:caldav\" xmlns:x=\"urn:x\">"
            "<d:response><d:href>/g/</d:href><d:propstat><d:prop>"
            "<d:resourcetype><d:collection/><g:vtodo-collection/><x:wrap><g:vcard-collection/></x:wrap>"
            "</d:resourcetype><d:displayname>a<x:b>b<![CDATA[<c>]]></x:b> d</d:displayname>"
            "<x:other><g:vevent-collection/></x:other>"
            "<c:supported-calendar-component-set><c:comp name=\"vTodo\" x:name=\"VEVENT\"/>"
            "<x:comp name=\"VJOURNAL\"/><c:comp/></c:supported-calendar-component-set>"
            "<d:current-user-privilege-set><d:privilege><d:all/></d:privilege>"
            "<d:privilege><x:write-acl/><d:read>text</d:read><d:agg><d:bind/><d:unbind/></d:agg>"
            "</d:privilege><x:privilege><d:write/></x:privilege></d:current-user-privilege-set>"
            "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
            "<d:response><d:href>/empty/</d:href><d:propstat><d:prop/>"
            "<d:status>HTTP/1.1 200 OK</d:status></d:propstat><d:propstat>"
            "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>");
    }

    void fragmentsReadAsElements()
    {
        QFETCH(QByteArray, data);
        const CaldavProtocol caldav;
        const CarddavProtocol carddav;
        const GroupdavProtocol groupdav;
        const QList<const DavProtocolBase *> dialects { &caldav, &carddav, &groupdav };
        int propstats = 0;
        // A failing check in here returns from the lambda alone. The failure is still recorded,
        // but the reader goes on to the next response.
        MultistatusReader reader([&](const DavResponseRead &response) {
            for (const DavPropstatRead &propstat : response.propstats) {
                ++propstats;
                const QDomElement dom = propstat.element();
                const DavXmlElement light = propstat.fragmentElement();
                const QDomElement domProp = firstChildNS(dom, DavNs::uri, DavNs::prop);
                const DavXmlElement lightProp = light.firstChildElement(DavNs::uri, DavNs::prop);
                // The last propstat of the odd shapes has no prop, so both elements may be null;
                // the calls below must cope with that in the same way.
                QCOMPARE(lightProp.isNull(), domProp.isNull());
                for (const DavProtocolBase *dialect : dialects) {
                    QCOMPARE(dialect->isCollection(lightProp), dialect->isCollection(domProp));
                    // Takes the propstat element, whereas isCollection() takes the prop inside it.
                    QCOMPARE(dialect->readContentTypes(light), dialect->readContentTypes(dom));
                    // The fallback through a QDomElement.
                    QCOMPARE(
                        dialect->DavProtocolBase::isCollection(lightProp), dialect->isCollection(domProp));
                    // Naming the base class bypasses a dialect's own override, so the base
                    // implementation is held to the same result as the dialect's.
                    QCOMPARE(
                        dialect->DavProtocolBase::readContentTypes(light), dialect->readContentTypes(dom));
                }
                QDomElement domChild = firstChildNS(domProp, QString(), QString());
                DavXmlElement lightChild = lightProp.firstChildElement();
                // Both lists of children advance in step. A child missing from the fragment is
                // caught by the first check in the loop, a surplus one by the check after it.
                for (; !domChild.isNull(); domChild = nextSiblingNS(domChild, QString(), QString()),
                                           lightChild = lightChild.nextSiblingElement()) {
                    QVERIFY(!lightChild.isNull());
                    QCOMPARE(lightChild.localName(), domChild.localName());
                    QCOMPARE(lightChild.namespaceUri(), domChild.namespaceURI());
                    QCOMPARE(lightChild.text(), domChild.text());
                    QCOMPARE(lightChild.hasChildNodes(), domChild.hasChildNodes());
                    // Called for each property, not just for the privilege set, so both versions
                    // must also agree on elements that are none.
                    QCOMPARE(privilegesFromSet(lightChild), privilegesFromSet(domChild));
                }
                QVERIFY(lightChild.isNull());
            }
        });
        // Both forms have to be switched on before the first data, since the callback reads each
        // propstat through element() and fragmentElement().
        reader.setBuildElements(true);
        reader.setBuildFragments(true);
        reader.addData(data);
        QVERIFY(reader.finish());
        // Guards against passing without a comparison. The odd shapes contain exactly three
        // propstats, one in /g/ and two in /empty/, so none of them may be lost.
        QVERIFY(propstats > 2);
    }

    // An answer cut off anywhere is refused, whatever was read before.
    void readerRefusesCutAnswers()
    {
        const QByteArray data = fixture(u"multiget-mixed.xml"_s);
        // Starts with the empty answer and leaves off at least the last two bytes: without just
        // the last one, a file that ends in a line feed would still be a complete answer. Steps of
        // 7 limit the work, as each prefix is read from the start.
        for (qsizetype length = 0; length < data.size() - 1; length += 7) {
            const Transcript cut = readInPieces(data.left(length), {}, false);
            QVERIFY2(!cut.ok, qPrintable(QString::number(length)));
        }
    }
};

// Creates a QCoreApplication, so the test runs without a display. The .moc include below is needed
// because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestXmlAnswerParser)
#include "tst_xmlanswerparser.moc"
