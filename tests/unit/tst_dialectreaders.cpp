// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "dialects/caldavprotocol_p.h"
#include "dialects/carddavprotocol_p.h"
#include "dialects/groupdavprotocol_p.h"
#include "framework/davprotocolregistry_p.h"

#include <QDomDocument>
#include <QTest>

#include <typeinfo>

using namespace Qt::StringLiterals;
using namespace Quenor;

namespace {

// The registry's dialect object.
const DavProtocolBase &dialect(int protocol)
{
    // The pointer is dereferenced without a null check, so callers may pass only protocols that
    // the registry knows. The rows below use CalDav, CardDav and GroupDav, stored as plain int,
    // and the cast turns the number back into the enum.
    return *protocolFor(Protocol(protocol));
}

// Fixtures use the prefixes D (DAV:), C (CalDAV), A (CardDAV), G (GroupDAV)
// and X (a vendor namespace), declared here.
QDomDocument parseFixture(const QString &xml)
{
    // The wrapper declares every prefix once, so a fixture can be a bare fragment. The fixture
    // becomes the first child element of the root, which is where the tests look for it. Adjacent
    // literals merge into one, so the u prefix on the first piece and the _s suffix on the last
    // cover the whole string.
    const QString wrapped = u"<D:multistatus xmlns:D='DAV:' xmlns:C='urn:ietf:params:xml:ns:caldav'"
                            " xmlns:A='urn:ietf:params:xml:ns:carddav' xmlns:G='http://groupdav.org/'"
                            " xmlns:X='urn:vendor'>"_s
        + xml + u"</D:multistatus>"_s;
    QDomDocument document;
    // The second argument turns on namespace processing. Without it the elements would carry no
    // namespace URI or local name, and a reader that tells C:calendar from X:calendar by namespace
    // would have nothing to compare.
    const auto result = document.setContent(wrapped, true);
    if (!result) {
        // QVERIFY cannot stand here, because on failure it returns without a value and this
        // function must return a document. The warning gives the reason, and the callers check the
        // element they take from the document.
        qWarning("fixture does not parse");
    }
    return document;
}

} // namespace

// Checks the dialect objects for CalDAV, CardDAV and GroupDAV against tables of XML fragments and
// expected values. QtTest runs each _data() slot first and then calls the slot of the same name
// once per row. The XML rows go through parseFixture(), and the first element under the root is
// handed to the registry's dialect object, fetched with dialect(). The builder tests at the end
// create their own dialect objects instead and look at the run-time types and the identity of what
// these return.
class DialectReadersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The fixture is the DAV:prop element handed to isCollection().
    void isCollection_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("prop");
        QTest::addColumn<bool>("expected");

        // The row expects the calendar type to decide; the next row drops it, keeps D:collection
        // and expects false.
        QTest::newRow("caldav calendar")
            << int(CalDav)
            << u"<D:prop><D:resourcetype><D:collection/><C:calendar/></D:resourcetype></D:prop>"_s << true;
        QTest::newRow("caldav plain collection")
            << int(CalDav) << u"<D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"_s << false;
        QTest::newRow("caldav address book")
            << int(CalDav)
            << u"<D:prop><D:resourcetype><D:collection/><A:addressbook/></D:resourcetype></D:prop>"_s
            << false;
        // Both elements have the right local name but the wrong namespace, DAV: and the vendor
        // one. A reader that compared names alone would wrongly answer true.
        QTest::newRow("caldav calendar in other namespace")
            << int(CalDav)
            << u"<D:prop><D:resourcetype><D:calendar/><X:calendar/></D:resourcetype></D:prop>"_s << false;
        // There is no resourcetype here at all. The expected true fixes that the whole subtree is
        // searched, not just one known path.
        QTest::newRow("caldav calendar at any depth")
            << int(CalDav) << u"<D:prop><X:wrap><X:deeper><C:calendar/></X:deeper></X:wrap></D:prop>"_s
            << true;
        QTest::newRow("caldav empty prop") << int(CalDav) << u"<D:prop/>"_s << false;
        // The same content without prefixes: the inner xmlns puts calendar alone into the CalDAV
        // namespace. A match on the literal tag "C:calendar" would miss it, since prefixes are
        // free for a server to choose.
        QTest::newRow("caldav default namespace")
            << int(CalDav)
            << u"<prop xmlns='DAV:'><resourcetype><collection/>"
               "<calendar xmlns='urn:ietf:params:xml:ns:caldav'/></resourcetype></prop>"_s
            << true;

        QTest::newRow("carddav address book")
            << int(CardDav)
            << u"<D:prop><D:resourcetype><D:collection/><A:addressbook/></D:resourcetype></D:prop>"_s << true;
        QTest::newRow("carddav calendar")
            << int(CardDav)
            << u"<D:prop><D:resourcetype><D:collection/><C:calendar/></D:resourcetype></D:prop>"_s << false;
        QTest::newRow("carddav plain collection")
            << int(CardDav) << u"<D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"_s
            << false;
        // The local name is right and the namespace is not, so the answer must be false, as for
        // the CalDAV row of this kind.
        QTest::newRow("carddav address book in other namespace")
            << int(CardDav) << u"<D:prop><D:resourcetype><X:addressbook/></D:resourcetype></D:prop>"_s
            << false;

        QTest::newRow("groupdav events and todos")
            << int(GroupDav)
            << u"<D:prop><D:resourcetype><D:collection/><G:vevent-collection/><G:vtodo-collection/>"
               "</D:resourcetype></D:prop>"_s
            << true;
        QTest::newRow("groupdav todos")
            << int(GroupDav) << u"<D:prop><D:resourcetype><G:vtodo-collection/></D:resourcetype></D:prop>"_s
            << true;
        QTest::newRow("groupdav contacts")
            << int(GroupDav) << u"<D:prop><D:resourcetype><G:vcard-collection/></D:resourcetype></D:prop>"_s
            << true;
        QTest::newRow("groupdav plain collection")
            << int(GroupDav) << u"<D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"_s
            << false;
        QTest::newRow("groupdav calendar")
            << int(GroupDav) << u"<D:prop><D:resourcetype><C:calendar/></D:resourcetype></D:prop>"_s << false;
        // Nesting does not matter for isCollection(). readContentTypes() is stricter: for the same
        // nesting its table expects 0, so such a folder is a collection without known content
        // types.
        QTest::newRow("groupdav type nested deeper")
            << int(GroupDav)
            << u"<D:prop><D:resourcetype><X:wrap><G:vevent-collection/></X:wrap></D:resourcetype></D:prop>"_s
            << true;
        QTest::newRow("groupdav type in other namespace")
            << int(GroupDav) << u"<D:prop><D:resourcetype><X:vevent-collection/></D:resourcetype></D:prop>"_s
            << false;
    }

    void isCollection()
    {
        QFETCH(int, protocol);
        QFETCH(QString, prop);
        QFETCH(bool, expected);

        const QDomDocument document = parseFixture(prop);
        // documentElement() is the multistatus wrapper, and its first child element is the fixture
        // itself, with text nodes skipped.
        const QDomElement element = document.documentElement().firstChildElement();
        // This stops a broken fixture from passing by accident. A null element makes
        // isCollection() answer false for CalDAV, so without the check a row expecting false would
        // succeed on XML that never parsed.
        QVERIFY(!element.isNull());
        QCOMPARE(dialect(protocol).isCollection(element), expected);
    }

    // The fixture is the DAV:propstat element handed to readContentTypes().
    void readContentTypes_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("propstat");
        QTest::addColumn<int>("expected");

        // Wraps comp elements in a complete propstat, so the rows differ in the component list
        // alone. The return type is spelled out so that the result is a real QString even where +
        // yields a string builder that refers to its operands.
        const auto calendarSet = [](const QString &comps) -> QString {
            return u"<D:propstat><D:prop><C:supported-calendar-component-set>"_s + comps
                + u"</C:supported-calendar-component-set></D:prop>"
                  "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>"_s;
        };

        QTest::newRow("caldav events and todos")
            << int(CalDav) << calendarSet(u"<C:comp name='VEVENT'/><C:comp name='VTODO'/>"_s) << 3;
        // Component names must match whatever their case; this row and the next expect the same 3
        // = 1 + 2 as the upper-case one.
        QTest::newRow("caldav lower case")
            << int(CalDav) << calendarSet(u"<C:comp name='vevent'/><C:comp name='vtodo'/>"_s) << 3;
        QTest::newRow("caldav mixed case")
            << int(CalDav) << calendarSet(u"<C:comp name='vEvent'/><C:comp name='VToDo'/>"_s) << 3;
        // All five known components together give 59, the same number that later rows expect when
        // the server names no component.
        QTest::newRow("caldav every component")
            << int(CalDav)
            << calendarSet(u"<C:comp name='VEVENT'/><C:comp name='VTODO'/><C:comp name='VFREEBUSY'/>"
                           "<C:comp name='VJOURNAL'/><C:comp name='VCALENDAR'/>"_s)
            << 59;
        QTest::newRow("caldav journal only")
            << int(CalDav) << calendarSet(u"<C:comp name='VJOURNAL'/>"_s) << 16;
        // A set that lists only an unknown component gives 0 and not the full 59. The server did
        // state its components, and none of them is one the reader knows.
        QTest::newRow("caldav time zone only")
            << int(CalDav) << calendarSet(u"<C:comp name='VTIMEZONE'/>"_s) << 0;
        // A comp without a name still counts as a listed component, so the result is 0 and the
        // default of 59 does not apply.
        QTest::newRow("caldav comp without name") << int(CalDav) << calendarSet(u"<C:comp/>"_s) << 0;
        QTest::newRow("caldav unknown skipped")
            << int(CalDav) << calendarSet(u"<C:comp name='VTIMEZONE'/><C:comp name='VTODO'/>"_s) << 2;
        // Events and journals give 1 + 16 = 17. If the vendor's comp were read too, its VTODO
        // would add 2 and make 19; the loose text must not end the walk either.
        QTest::newRow("caldav other elements between")
            << int(CalDav)
            << calendarSet(u"<C:comp name='VEVENT'/><X:comp name='VTODO'/>text<C:comp name='VJOURNAL'/>"_s)
            << 17;
        // An empty set says nothing about the components, so it is treated like a missing one and
        // gives the full 59.
        QTest::newRow("caldav empty set") << int(CalDav) << calendarSet(QString()) << 59;
        // Elements from other namespaces are not comps, which leaves the set as good as empty: 59,
        // not the 3 their names would suggest.
        QTest::newRow("caldav comps in other namespace only")
            << int(CalDav) << calendarSet(u"<X:comp name='VEVENT'/><D:comp name='VTODO'/>"_s) << 59;
        QTest::newRow("caldav no set")
            << int(CalDav) << u"<D:propstat><D:prop><D:displayname>x</D:displayname></D:prop></D:propstat>"_s
            << 59;
        QTest::newRow("caldav no prop") << int(CalDav) << u"<D:propstat/>"_s << 59;
        // The set is looked up below D:prop. Had this misplaced one been read, its VTODO would
        // give 2; the expected 59 shows that it is ignored.
        QTest::newRow("caldav set not below prop")
            << int(CalDav)
            << u"<D:propstat><C:supported-calendar-component-set><C:comp name='VTODO'/>"
               "</C:supported-calendar-component-set></D:propstat>"_s
            << 59;

        QTest::newRow("carddav always contacts")
            << int(CardDav) << u"<D:propstat><D:prop><D:resourcetype/></D:prop></D:propstat>"_s << 4;
        QTest::newRow("carddav without prop") << int(CardDav) << u"<D:propstat/>"_s << 4;
        // The same fixture would give 1 for CalDAV. For CardDAV the answer is 4 whatever the
        // element holds.
        QTest::newRow("carddav ignores a component set")
            << int(CardDav) << calendarSet(u"<C:comp name='VEVENT'/>"_s) << 4;

        QTest::newRow("groupdav events and todos")
            << int(GroupDav)
            << u"<D:propstat><D:prop><D:resourcetype><D:collection/><G:vevent-collection/>"
               "<G:vtodo-collection/></D:resourcetype></D:prop></D:propstat>"_s
            << 3;
        QTest::newRow("groupdav contacts")
            << int(GroupDav)
            << u"<D:propstat><D:prop><D:resourcetype><G:vcard-collection/></D:resourcetype></D:prop></D:propstat>"_s
            << 4;
        // The type must be a direct child of resourcetype to count here, unlike in isCollection(),
        // which accepts it at greater depth.
        QTest::newRow("groupdav nested deeper gives nothing")
            << int(GroupDav)
            << u"<D:propstat><D:prop><D:resourcetype><X:wrap><G:vevent-collection/></X:wrap>"
               "</D:resourcetype></D:prop></D:propstat>"_s
            << 0;
        QTest::newRow("groupdav type outside resourcetype")
            << int(GroupDav) << u"<D:propstat><D:prop><G:vtodo-collection/></D:prop></D:propstat>"_s << 0;
        QTest::newRow("groupdav plain collection")
            << int(GroupDav)
            << u"<D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
               "</D:propstat>"_s
            << 0;
        // GroupDAV has no default set: where CalDAV falls back to 59, a missing prop gives 0.
        QTest::newRow("groupdav no prop") << int(GroupDav) << u"<D:propstat/>"_s << 0;
    }

    void readContentTypes()
    {
        QFETCH(int, protocol);
        QFETCH(QString, propstat);
        QFETCH(int, expected);

        const QDomDocument document = parseFixture(propstat);
        const QDomElement element = document.documentElement().firstChildElement();
        QVERIFY(!element.isNull());
        // The flags are cast to int so that both sides have one type and a failure prints plain
        // numbers.
        QCOMPARE(int(dialect(protocol).readContentTypes(element)), expected);
    }

    // A null element must behave like a propstat without a prop: 59, 4 and 0 are the numbers the
    // "no prop" rows expect for the three dialects. QDom calls on a null element return null or
    // empty values, so the readers reach their defaults without a crash.
    void readContentTypesOfNullElement()
    {
        QCOMPARE(int(dialect(CalDav).readContentTypes(QDomElement())), 59);
        QCOMPARE(int(dialect(CardDav).readContentTypes(QDomElement())), 4);
        QCOMPARE(int(dialect(GroupDav).readContentTypes(QDomElement())), 0);
        QVERIFY(!dialect(CalDav).isCollection(QDomElement()));
        QVERIFY(!dialect(GroupDav).isCollection(QDomElement()));
    }

    void facts_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<bool>("principalDiscovery");
        QTest::addColumn<bool>("report");
        QTest::addColumn<bool>("multiget");
        QTest::addColumn<QString>("homeSet");
        QTest::addColumn<QString>("homeSetNS");
        QTest::addColumn<QString>("dataNamespace");
        QTest::addColumn<QString>("dataElement");

        QTest::newRow("caldav") << int(CalDav) << true << true << true << u"calendar-home-set"_s
                                << u"urn:ietf:params:xml:ns:caldav"_s << u"urn:ietf:params:xml:ns:caldav"_s
                                << u"calendar-data"_s;
        // useReport() and useMultiget() are separate facts: CardDAV has multiget without the
        // report, while CalDAV has both.
        QTest::newRow("carddav") << int(CardDav) << true << false << true << u"addressbook-home-set"_s
                                 << u"urn:ietf:params:xml:ns:carddav"_s << u"urn:ietf:params:xml:ns:carddav"_s
                                 << u"address-data"_s;
        // QString() is a null string, not just an empty one, and facts() tests for that
        // difference.
        QTest::newRow("groupdav") << int(GroupDav) << false << false << false << QString() << QString()
                                  << QString() << QString();
    }

    void facts()
    {
        QFETCH(int, protocol);
        QFETCH(bool, principalDiscovery);
        QFETCH(bool, report);
        QFETCH(bool, multiget);
        QFETCH(QString, homeSet);
        QFETCH(QString, homeSetNS);
        QFETCH(QString, dataNamespace);
        QFETCH(QString, dataElement);

        const DavProtocolBase &base = dialect(protocol);
        QCOMPARE(base.supportsPrincipalDiscovery(), principalDiscovery);
        QCOMPARE(base.useReport(), report);
        QCOMPARE(base.useMultiget(), multiget);
        QCOMPARE(base.principalHomeSet(), homeSet);
        // QCOMPARE treats a null and an empty QString as equal, so nullness needs a comparison of
        // its own.
        QCOMPARE(base.principalHomeSet().isNull(), homeSet.isNull());
        QCOMPARE(base.principalHomeSetNS(), homeSetNS);
        QCOMPARE(base.principalHomeSetNS().isNull(), homeSetNS.isNull());

        // useMultiget() and the run-time type agree.
        const auto *multigetDialect = dynamic_cast<const DavMultigetProtocol *>(&base);
        QCOMPARE(multigetDialect != nullptr, multiget);
        // GroupDAV is not a DavMultigetProtocol, so its last two columns are never compared.
        if (multigetDialect) {
            QCOMPARE(multigetDialect->dataNamespace(), dataNamespace);
            QCOMPARE(multigetDialect->dataElementName(), dataElement);
        }
    }

    void builderTypes()
    {
        const CaldavProtocol caldav;
        // The returned pointer object is a temporary that lives until the end of the full
        // expression, so the raw pointer from get() is still valid while dynamic_cast looks at it.
        QVERIFY(dynamic_cast<CaldavCollectionQueryBuilder *>(caldav.collectionQueryBuilder().get()));
        const QList<BuilderPtr> calendarLists = caldav.itemListQueryBuilders();
        QCOMPARE(calendarLists.size(), 3);
        QVERIFY(dynamic_cast<CaldavListEventQueryBuilder *>(calendarLists.at(0).get()));
        QVERIFY(dynamic_cast<CaldavListTodoQueryBuilder *>(calendarLists.at(1).get()));
        QVERIFY(dynamic_cast<CaldavListJournalQueryBuilder *>(calendarLists.at(2).get()));
        // The empty argument is enough, since just the type of the builder matters here.
        QVERIFY(dynamic_cast<CaldavMultigetQueryBuilder *>(caldav.multigetQueryBuilder({}).get()));

        const CarddavProtocol carddav;
        QVERIFY(dynamic_cast<CarddavCollectionQueryBuilder *>(carddav.collectionQueryBuilder().get()));
        const QList<BuilderPtr> bookLists = carddav.itemListQueryBuilders();
        QCOMPARE(bookLists.size(), 1);
        QVERIFY(dynamic_cast<CarddavListItemsQueryBuilder *>(bookLists.at(0).get()));
        QVERIFY(dynamic_cast<CarddavMultigetQueryBuilder *>(carddav.multigetQueryBuilder({}).get()));

        const GroupdavProtocol groupdav;
        QVERIFY(dynamic_cast<GroupdavCollectionQueryBuilder *>(groupdav.collectionQueryBuilder().get()));
        const QList<BuilderPtr> folderLists = groupdav.itemListQueryBuilders();
        QCOMPARE(folderLists.size(), 1);
        QVERIFY(dynamic_cast<GroupdavItemQueryBuilder *>(folderLists.at(0).get()));
    }

    // Builders carry parameters, so two calls must not hand out the same object; otherwise values
    // set for one request would turn up in another.
    void freshBuildersEveryCall()
    {
        const CaldavProtocol caldav;
        const QList<BuilderPtr> first = caldav.itemListQueryBuilders();
        const QList<BuilderPtr> second = caldav.itemListQueryBuilders();
        for (int i = 0; i < first.size(); ++i) {
            QVERIFY(first.at(i) != second.at(i));
        }
        // Different pointers could still share state behind them. Setting "start" on one builder
        // and finding it unset on the other rules that out.
        first.at(0)->setParameter(u"start"_s, u"20240101T000000Z"_s);
        QVERIFY(!second.at(0)->parameter(u"start"_s).isValid());
        // Both temporaries live until the end of the full expression, so the second builder cannot
        // reuse the freed address of the first, and unequal pointers really mean two objects.
        QVERIFY(caldav.collectionQueryBuilder() != caldav.collectionQueryBuilder());
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(DialectReadersTest)
#include "tst_dialectreaders.moc"
