// Reading a server's XML answer: what parses like QDom, and what is refused
// because it only serves to exhaust the client.
#include "dialects/xmlanswerparser_p.h"

#include <QElapsedTimer>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;

namespace {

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

} // namespace

class TestXmlAnswerParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parses_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("multistatus") << QByteArray(
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/a</d:href>"
            "</d:response></d:multistatus>")
                                     << true;
        QTest::newRow("deepest allowed") << nested(maxXmlAnswerDepth) << true;
        QTest::newRow("one level deeper") << nested(maxXmlAnswerDepth + 1) << false;
        QTest::newRow("harmless DTD") << QByteArray("<!DOCTYPE m [ <!ENTITY a \"x\"> ]><m>&a;</m>") << false;
        QTest::newRow("external entity")
            << QByteArray("<!DOCTYPE m [ <!ENTITY e SYSTEM \"file:///etc/passwd\"> ]><m>&e;</m>") << false;
        QTest::newRow("not well-formed")
            << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:response>") << false;
        QTest::newRow("invalid UTF-8") << QByteArray("<m>\xff\xfe</m>") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void parses()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, accepted);
        QDomDocument document;
        document.setContent(u"<old/>"_s);
        QCOMPARE(parseXmlAnswer(data, document), accepted);
        if (accepted) {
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
};

QTEST_GUILESS_MAIN(TestXmlAnswerParser)
#include "tst_xmlanswerparser.moc"
