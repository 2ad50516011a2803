// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include <Quenor/davcollection.h>

#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;

class DavCollectionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaultConstructor()
    {
        const DavCollection collection;
        QCOMPARE(collection.contentTypes(), DavCollection::ContentTypes());
        QCOMPARE(collection.privileges(), Privileges());
        QVERIFY(collection.CTag().isEmpty());
        QVERIFY(collection.displayName().isEmpty());
        QVERIFY(collection.url().url().isEmpty());
        QVERIFY(!collection.color().isValid());
    }

    void threeArgumentConstructor()
    {
        const DavUrl url(QUrl(u"https://host/cal/"_s), CalDav);
        const DavCollection collection(url, u"Work"_s, DavCollection::Events | DavCollection::Todos);
        QCOMPARE(collection.url().url(), url.url());
        QCOMPARE(collection.url().protocol(), CalDav);
        QCOMPARE(collection.displayName(), u"Work"_s);
        QCOMPARE(int(collection.contentTypes()), 3);
        QCOMPARE(int(collection.privileges()), 1024);
        QCOMPARE(collection.privileges(), Privileges(All));
        QVERIFY(collection.CTag().isEmpty());
        QVERIFY(!collection.color().isValid());
    }

    void setters()
    {
        DavCollection collection;
        collection.setCTag(u"ctag-1"_s);
        collection.setDisplayName(u"Home"_s);
        collection.setColor(QColor(Qt::red));
        collection.setContentTypes(DavCollection::Contacts);
        collection.setPrivileges(Read | WriteContent);
        collection.setUrl(DavUrl(QUrl(u"https://host/book/"_s), CardDav));
        QCOMPARE(collection.CTag(), u"ctag-1"_s);
        QCOMPARE(collection.displayName(), u"Home"_s);
        QVERIFY(collection.color().isValid());
        QCOMPARE(collection.color(), QColor(Qt::red));
        QCOMPARE(collection.contentTypes(), DavCollection::ContentTypes(DavCollection::Contacts));
        QCOMPARE(int(collection.privileges()), 9);
        QCOMPARE(collection.url().protocol(), CardDav);
    }

    void copyIsIndependent()
    {
        DavCollection original(
            DavUrl(QUrl(u"https://host/cal/"_s), CalDav), u"Work"_s, DavCollection::Events);
        original.setCTag(u"1"_s);
        DavCollection copy(original);
        copy.setCTag(u"2"_s);
        copy.setDisplayName(u"Copy"_s);
        copy.setColor(QColor(Qt::blue));
        copy.setPrivileges(Read);
        copy.setContentTypes(DavCollection::Journal);

        QCOMPARE(original.CTag(), u"1"_s);
        QCOMPARE(original.displayName(), u"Work"_s);
        QVERIFY(!original.color().isValid());
        QCOMPARE(original.privileges(), Privileges(All));
        QCOMPARE(original.contentTypes(), DavCollection::ContentTypes(DavCollection::Events));

        DavCollection assigned;
        assigned = copy;
        copy.setCTag(u"3"_s);
        QCOMPARE(assigned.CTag(), u"2"_s);

        DavCollection moved(std::move(assigned));
        QCOMPARE(moved.displayName(), u"Copy"_s);
        assigned = original;
        QCOMPARE(assigned.CTag(), u"1"_s);
    }
};

QTEST_GUILESS_MAIN(DavCollectionTest)
#include "tst_davcollection.moc"
