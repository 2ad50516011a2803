// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "dialects/xmlhelpers_p.h"

#include <QDomDocument>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;

namespace {

const QString dav = u"DAV:"_s;
const QString caldav = u"urn:ietf:params:xml:ns:caldav"_s;

QDomDocument parse(const QString &xml)
{
    QDomDocument document;
    // The second argument turns on namespace processing. Without it the elements would carry
    // neither a namespace URI nor a local name, and a search by namespace would have nothing to
    // compare.
    const auto result = document.setContent(xml, true);
    if (!result) {
        qWarning("fixture does not parse");
    }
    return document;
}

} // namespace

class XmlHelpersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each fixture's root is the parent; the found element is named by its "id".
    void firstChildNS_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QString>("namespaceURI");
        QTest::addColumn<QString>("tagName");
        QTest::addColumn<QString>("foundId");

        QTest::newRow("first match") << u"<r xmlns='DAV:'><prop id='1'/><prop id='2'/></r>"_s << dav
                                     << u"prop"_s << u"1"_s;
        QTest::newRow("prefix does not matter")
            << u"<D:r xmlns:D='DAV:'><D:href id='h'/></D:r>"_s << dav << u"href"_s << u"h"_s;
        // Both children have the local name "prop"; the first one is in the CalDAV namespace, so
        // the search must go on to "d".
        QTest::newRow("other namespace skipped")
            << u"<r xmlns='DAV:' xmlns:C='urn:ietf:params:xml:ns:caldav'><C:prop id='c'/><prop id='d'/></r>"_s
            << dav << u"prop"_s << u"d"_s;
        QTest::newRow("text and comments skipped")
            << u"<r xmlns='DAV:'>text<!-- c --><?pi x?><prop id='p'/></r>"_s << dav << u"prop"_s << u"p"_s;
        QTest::newRow("tag name is case-sensitive")
            << u"<r xmlns='DAV:'><Prop id='x'/></r>"_s << dav << u"prop"_s << QString();
        QTest::newRow("namespace is case-sensitive")
            << u"<r xmlns='dav:'><prop id='x'/></r>"_s << dav << u"prop"_s << QString();
        QTest::newRow("no element children")
            << u"<r xmlns='DAV:'>only text</r>"_s << dav << u"prop"_s << QString();
        QTest::newRow("empty parent") << u"<r xmlns='DAV:'/>"_s << dav << QString() << QString();
        // With an empty tag name the namespace is not compared either: DAV: is asked for, yet the
        // CalDAV element is the one found.
        QTest::newRow("empty tag name takes any element")
            << u"<r xmlns='DAV:'>x<C:comp xmlns:C='urn:ietf:params:xml:ns:caldav' id='any'/><prop/></r>"_s
            << dav << QString() << u"any"_s;
        QTest::newRow("grandchildren are not children")
            << u"<r xmlns='DAV:'><a><prop id='deep'/></a></r>"_s << dav << u"prop"_s << QString();
        // An element outside a namespace is no match for DAV:, even if its name fits.
        QTest::newRow("element without namespace")
            << u"<r><prop id='n'/></r>"_s << dav << u"prop"_s << QString();
    }

    void firstChildNS()
    {
        QFETCH(QString, xml);
        QFETCH(QString, namespaceURI);
        QFETCH(QString, tagName);
        QFETCH(QString, foundId);

        const QDomDocument document = parse(xml);
        const QDomElement found = Quenor::firstChildNS(document.documentElement(), namespaceURI, tagName);
        // An empty foundId means that nothing may be found, so each element a row expects needs a
        // non-empty id. A null element returns an empty attribute, which lets the next comparison
        // hold in both cases.
        QCOMPARE(found.isNull(), foundId.isEmpty());
        QCOMPARE(found.attribute(u"id"_s), foundId);
    }

    // The search starts after the root's first child element.
    void nextSiblingNS_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QString>("namespaceURI");
        QTest::addColumn<QString>("tagName");
        QTest::addColumn<QString>("foundId");

        QTest::newRow("next match") << u"<r xmlns='DAV:'><response id='1'/><response id='2'/></r>"_s << dav
                                    << u"response"_s << u"2"_s;
        QTest::newRow("start itself is not found")
            << u"<r xmlns='DAV:'><response id='1'/></r>"_s << dav << u"response"_s << QString();
        // The start is the first comp. After it come the right namespace with the wrong name,
        // text, and an element where both are wrong, before the match "3".
        QTest::newRow("skips other names and namespaces")
            << u"<r xmlns='DAV:' xmlns:C='urn:ietf:params:xml:ns:caldav'><comp id='1'/><C:prop/>"
               "text<prop/><C:comp id='3'/></r>"_s
            << caldav << u"comp"_s << u"3"_s;
        // The found element is in namespace "x" although DAV: is asked for: as in firstChildNS, an
        // empty tag name switches off the namespace comparison.
        QTest::newRow("empty tag name takes the next element")
            << u"<r xmlns='DAV:'><a/>text<!-- c --><C:b xmlns:C='x' id='b'/></r>"_s << dav << QString()
            << u"b"_s;
        QTest::newRow("last sibling") << u"<r xmlns='DAV:'><a/></r>"_s << dav << QString() << QString();
    }

    void nextSiblingNS()
    {
        QFETCH(QString, xml);
        QFETCH(QString, namespaceURI);
        QFETCH(QString, tagName);
        QFETCH(QString, foundId);

        const QDomDocument document = parse(xml);
        const QDomElement start = document.documentElement().firstChildElement();
        // Rows that expect no match would also pass with a null start, so the fixture must really
        // have a child element to start from.
        QVERIFY(!start.isNull());
        const QDomElement found = Quenor::nextSiblingNS(start, namespaceURI, tagName);
        QCOMPARE(found.isNull(), foundId.isEmpty());
        QCOMPARE(found.attribute(u"id"_s), foundId);
    }

    void loopOverRepeatedChildren()
    {
        const QDomDocument document
            = parse(u"<D:multistatus xmlns:D='DAV:' xmlns:X='urn:x'><D:response id='1'/><X:response/>"
                    "<D:other/><D:response id='2'/>text<D:response id='3'/></D:multistatus>"_s);
        QStringList ids;
        // The usual way to combine the two searches: each match is the start of the next search,
        // and the null element after the last match ends the loop. Both calls need the same
        // namespace and name, or the loop would change its target after the first match.
        for (QDomElement response = Quenor::firstChildNS(document.documentElement(), dav, u"response"_s);
             !response.isNull(); response = Quenor::nextSiblingNS(response, dav, u"response"_s)) {
            ids << response.attribute(u"id"_s);
        }
        QCOMPARE(ids, (QStringList { u"1"_s, u"2"_s, u"3"_s }));
    }

    // Null nodes are valid input: the searches return a null element and the privilege functions
    // return 0, so callers may pass on the result of a failed search unchecked.
    void nullHandles()
    {
        QVERIFY(Quenor::firstChildNS(QDomNode(), dav, u"prop"_s).isNull());
        QVERIFY(Quenor::firstChildNS(QDomNode(), dav, QString()).isNull());
        QVERIFY(Quenor::nextSiblingNS(QDomElement(), dav, u"prop"_s).isNull());
        QCOMPARE(int(Quenor::privilegesFromSet(QDomElement())), 0);
        QCOMPARE(int(Quenor::privilegesFromElement(QDomElement())), 0);
    }

    // The parent may be the document node itself, whose child element is the root.
    void documentAsParent()
    {
        const QDomDocument document = parse(u"<multistatus xmlns='DAV:' id='root'/>"_s);
        QCOMPARE(Quenor::firstChildNS(document, dav, u"multistatus"_s).attribute(u"id"_s), u"root"_s);
    }

    // The fixture's root is the privilege set (namespaces declared on it).
    void privilegesFromSet_data()
    {
        QTest::addColumn<QString>("privileges");
        QTest::addColumn<int>("expected");

        // read is 1 and write-content is 8, so the two together give 9.
        QTest::newRow("read and write-content")
            << u"<privilege><read/></privilege><privilege><write-content/></privilege>"_s << 9;
        QTest::newRow("all is not expanded") << u"<privilege><all/></privilege>"_s << 1024;
        // The eleven flags fill the bits 0 to 10 without a gap: 1 + 2 + 4 and so on up to 1024
        // make 2047.
        QTest::newRow("every leaf")
            << u"<privilege><read/></privilege><privilege><write/></privilege>"
               "<privilege><write-properties/></privilege><privilege><write-content/></privilege>"
               "<privilege><unlock/></privilege><privilege><read-acl/></privilege>"
               "<privilege><read-current-user-privilege-set/></privilege><privilege><write-acl/></privilege>"
               "<privilege><bind/></privilege><privilege><unbind/></privilege><privilege><all/></privilege>"_s
            << 2047;
        // An element with children is a container whose own name does not count: only bind (256)
        // is added, not write (2) as well.
        QTest::newRow("aggregate counts only what it holds")
            << u"<privilege><write><bind/></write></privilege>"_s << 256;
        // The search goes down through known and unknown containers alike. Only the leaves unbind
        // (512) and read-acl (32) count, 544 in all.
        QTest::newRow("deeply nested")
            << u"<privilege><all><write><unbind/><x><read-acl/></x></write></all></privilege>"_s
            << (512 | 32);
        // Text is enough to make read a container, and as it holds no elements, nothing is added.
        QTest::newRow("leaf with text is an empty container")
            << u"<privilege><read>x</read></privilege>"_s << 0;
        // Leaves are matched by local name only, whereas the privilege element around them must be
        // in the DAV: namespace, as a later row shows.
        QTest::newRow("foreign namespace leaf still counts")
            << u"<privilege><X:read xmlns:X='urn:vendor'/></privilege>"_s << 1;
        QTest::newRow("capital letters do not count") << u"<privilege><Read/></privilege>"_s << 0;
        QTest::newRow("unknown privilege ignored")
            << u"<privilege><X:schedule-send xmlns:X='urn:vendor'/></privilege><privilege><bind/></privilege>"_s
            << 256;
        QTest::newRow("two privileges in one element") << u"<privilege><read/><write/></privilege>"_s << 3;
        // Directly below the set only privilege elements are looked into, so read and write give 0
        // here and not 3.
        QTest::newRow("no privilege child gives nothing") << u"<read/><write/>"_s << 0;
        QTest::newRow("privilege in foreign namespace ignored")
            << u"<X:privilege xmlns:X='urn:vendor'><read/></X:privilege>"_s << 0;
        QTest::newRow("empty set") << QString() << 0;
        // Text and comments are skipped both between the privilege elements and inside them; read
        // (1) and unlock (16) make 17.
        QTest::newRow("comments and text between")
            << u"text<!-- c --><privilege> <read/> <!-- c --> <unlock/> </privilege>"_s << 17;
    }

    void privilegesFromSet()
    {
        QFETCH(QString, privileges);
        QFETCH(int, expected);

        const QDomDocument document = parse(
            u"<current-user-privilege-set xmlns='DAV:'>"_s + privileges + u"</current-user-privilege-set>"_s);
        // Several rows expect 0, which is also the result for a null element. Without this check a
        // broken fixture would pass them.
        QVERIFY(!document.documentElement().isNull());
        QCOMPARE(int(Quenor::privilegesFromSet(document.documentElement())), expected);
    }

    void privilegesFromElement_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<int>("expected");

        QTest::newRow("leaf") << u"<write-acl xmlns='DAV:'/>"_s << 128;
        QTest::newRow("leaf without namespace") << u"<unbind/>"_s << 512;
        // The element passed in follows the same container rule as those below it: read has a
        // child, so only bind (256) counts.
        QTest::newRow("container name adds nothing") << u"<read xmlns='DAV:'><bind/></read>"_s << 256;
        // privilege itself is not the name of a flag, so as a leaf it adds nothing.
        QTest::newRow("unknown leaf") << u"<privilege xmlns='DAV:'/>"_s << 0;
    }

    void privilegesFromElement()
    {
        QFETCH(QString, xml);
        QFETCH(int, expected);

        const QDomDocument document = parse(xml);
        QCOMPARE(int(Quenor::privilegesFromElement(document.documentElement())), expected);
    }
};

// The tests need no GUI, so a core application is enough. The moc output is included below because
// the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(XmlHelpersTest)
#include "tst_xmlhelpers.moc"
