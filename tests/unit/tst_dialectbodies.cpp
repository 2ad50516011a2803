// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "dialects/caldavprotocol_p.h"
#include "dialects/carddavprotocol_p.h"
#include "dialects/groupdavprotocol_p.h"
#include "framework/davprotocolregistry_p.h"

#include <QFile>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;

namespace {

// The registry's dialect object.
const DavProtocolBase &dialect(int protocol)
{
    return *protocolFor(Protocol(protocol));
}

// "collection", "list0".."list2" or "multiget"; parameters other than "urls"
// are set on the builder after it is made.
BuilderPtr makeBuilder(int protocol, const QString &which, const QVariantMap &parameters)
{
    const DavProtocolBase &base = dialect(protocol);
    BuilderPtr builder;
    if (which == "collection"_L1) {
        builder = base.collectionQueryBuilder();
    } else if (which.startsWith("list"_L1)) {
        builder = base.itemListQueryBuilders().value(which.mid(4).toInt());
    } else if (which == "multiget"_L1) {
        const auto *multiget = dynamic_cast<const DavMultigetProtocol *>(&base);
        if (multiget) {
            builder = multiget->multigetQueryBuilder(parameters.value(u"urls"_s).toStringList());
        }
    }
    if (builder) {
        for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
            if (it.key() != "urls"_L1) {
                builder->setParameter(it.key(), it.value());
            }
        }
    }
    return builder;
}

} // namespace

class DialectBodiesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // `bodies` lists the acceptable texts: QDom keeps attributes in a hash, so
    // an element with two attributes may serialise them in either order.
    // `bodies` names the fixtures under tests/data/bodies/ that are acceptable:
    // QDom keeps attributes in a hash, so an element with two attributes may
    // serialise them in either order.
    void body_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("builder");
        QTest::addColumn<QVariantMap>("parameters");
        QTest::addColumn<QStringList>("bodies");
        QTest::addColumn<QString>("mimeType");

        const QString event = u"application/x-vnd.stelvo.calendar.event"_s;
        const QString todo = u"application/x-vnd.stelvo.calendar.todo"_s;
        const QString journal = u"application/x-vnd.stelvo.calendar.journal"_s;
        const QVariantMap noRange;
        const QVariantMap startAndEnd { { u"start"_s, u"20240101T000000Z"_s },
            { u"end"_s, u"20250101T000000Z"_s } };
        const QVariantMap startOnly { { u"start"_s, u"20240101T000000Z"_s } };
        const QVariantMap endOnly { { u"end"_s, u"20250101T000000Z"_s } };

        QTest::newRow("caldav collection") << int(CalDav) << u"collection"_s << noRange
                                           << QStringList { u"caldav-collection.xml"_s } << QString();

        QTest::newRow("caldav events, no time range")
            << int(CalDav) << u"list0"_s << noRange << QStringList { u"caldav-events.xml"_s } << event;
        QTest::newRow("caldav events, start and end")
            << int(CalDav) << u"list0"_s << startAndEnd
            << QStringList { u"caldav-events-range.xml"_s, u"caldav-events-range-swapped.xml"_s } << event;
        QTest::newRow("caldav events, start only") << int(CalDav) << u"list0"_s << startOnly
                                                   << QStringList { u"caldav-events-start.xml"_s } << event;
        QTest::newRow("caldav events, end only")
            << int(CalDav) << u"list0"_s << endOnly << QStringList { u"caldav-events-end.xml"_s } << event;
        QTest::newRow("caldav events, empty values mean no range")
            << int(CalDav) << u"list0"_s << QVariantMap { { u"start"_s, QString() }, { u"end"_s, u""_s } }
            << QStringList { u"caldav-events.xml"_s } << event;
        QTest::newRow("caldav events, parameter names are case-sensitive")
            << int(CalDav) << u"list0"_s
            << QVariantMap { { u"Start"_s, u"20240101T000000Z"_s }, { u"END"_s, u"20250101T000000Z"_s } }
            << QStringList { u"caldav-events.xml"_s } << event;
        QTest::newRow("caldav events, value copied unchanged and escaped")
            << int(CalDav) << u"list0"_s << QVariantMap { { u"start"_s, u"2024-01-01 \"<&>"_s } }
            << QStringList { u"caldav-events-escaped.xml"_s } << event;
        QTest::newRow("caldav todos, no time range")
            << int(CalDav) << u"list1"_s << noRange << QStringList { u"caldav-todos.xml"_s } << todo;
        QTest::newRow("caldav todos, end only")
            << int(CalDav) << u"list1"_s << endOnly << QStringList { u"caldav-todos-end.xml"_s } << todo;
        QTest::newRow("caldav todos, start and end")
            << int(CalDav) << u"list1"_s << startAndEnd
            << QStringList { u"caldav-todos-range.xml"_s, u"caldav-todos-range-swapped.xml"_s } << todo;
        QTest::newRow("caldav journals, no time range")
            << int(CalDav) << u"list2"_s << noRange << QStringList { u"caldav-journals.xml"_s } << journal;
        QTest::newRow("caldav journals, start only")
            << int(CalDav) << u"list2"_s << startOnly << QStringList { u"caldav-journals-start.xml"_s }
            << journal;

        QTest::newRow("caldav multiget, no urls")
            << int(CalDav) << u"multiget"_s << QVariantMap { { u"urls"_s, QStringList() } }
            << QStringList { u"empty.xml"_s } << QString();
        QTest::newRow("caldav multiget, path only, credentials dropped")
            << int(CalDav) << u"multiget"_s
            << QVariantMap { { u"urls"_s,
                   QStringList { u"https://alice:secret@dav.example:8443/cal/my%20event.ics?x=1#f"_s,
                       u"http://dav.example/cal/b.ics"_s } } }
            << QStringList { u"caldav-multiget.xml"_s } << QString();
        QTest::newRow("caldav multiget, plain path")
            << int(CalDav) << u"multiget"_s << QVariantMap { { u"urls"_s, QStringList { u"/cal/a.ics"_s } } }
            << QStringList { u"caldav-multiget-path.xml"_s } << QString();

        QTest::newRow("carddav collection") << int(CardDav) << u"collection"_s << noRange
                                            << QStringList { u"carddav-collection.xml"_s } << QString();
        QTest::newRow("carddav listing") << int(CardDav) << u"list0"_s << noRange
                                         << QStringList { u"listing-propfind.xml"_s } << u"text/directory"_s;
        QTest::newRow("carddav listing ignores a time range")
            << int(CardDav) << u"list0"_s << startAndEnd << QStringList { u"listing-propfind.xml"_s }
            << u"text/directory"_s;
        QTest::newRow("carddav multiget, no urls")
            << int(CardDav) << u"multiget"_s << QVariantMap() << QStringList { u"empty.xml"_s } << QString();
        QTest::newRow("carddav multiget, full urls")
            << int(CardDav) << u"multiget"_s
            << QVariantMap { { u"urls"_s,
                   QStringList {
                       u"https://dav.example:8443/book/a.vcf"_s, u"http://dav.example/book/b.vcf?x=1"_s } } }
            << QStringList { u"carddav-multiget.xml"_s } << QString();
        // Listed item URLs carry the user's credentials; the body must not.
        QTest::newRow("carddav multiget, user information dropped")
            << int(CardDav) << u"multiget"_s
            << QVariantMap { { u"urls"_s,
                   QStringList { u"https://alice:secret@dav.example:8443/book/a.vcf"_s,
                       u"http://bob@dav.example/book/b.vcf?x=1"_s } } }
            << QStringList { u"carddav-multiget.xml"_s } << QString();

        QTest::newRow("groupdav collection") << int(GroupDav) << u"collection"_s << noRange
                                             << QStringList { u"groupdav-collection.xml"_s } << QString();
        QTest::newRow("groupdav listing") << int(GroupDav) << u"list0"_s << noRange
                                          << QStringList { u"listing-propfind.xml"_s } << QString();
    }

    void body()
    {
        QFETCH(int, protocol);
        QFETCH(QString, builder);
        QFETCH(QVariantMap, parameters);
        QFETCH(QStringList, bodies);
        QFETCH(QString, mimeType);

        QStringList expected;
        for (const QString &name : std::as_const(bodies)) {
            QFile file(QUENOR_TEST_DATA_DIR "/bodies/"_L1 + name);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(name));
            expected << QString::fromUtf8(file.readAll());
        }

        const BuilderPtr made = makeBuilder(protocol, builder, parameters);
        QVERIFY(made);
        const QString text = made->buildDocument().toString(1);
        if (!expected.contains(text)) {
            qWarning().noquote() << "actual body:\n" << text;
        }
        QVERIFY(expected.contains(text));
        // Building again gives the same body: the builder is not changed.
        QVERIFY(expected.contains(made->buildDocument().toString(1)));
        QCOMPARE(made->itemMimeType(), mimeType);
        QCOMPARE(made->itemMimeType().isNull(), mimeType.isNull());
    }

    void rebuildUsesCurrentParameters()
    {
        const BuilderPtr builder = dialect(CalDav).itemListQueryBuilders().value(0);
        QVERIFY(!builder->buildDocument().toString(1).contains("time-range"_L1));
        builder->setParameter(u"start"_s, u"20240101T000000Z"_s);
        builder->setParameter(u"start"_s, u"20240202T000000Z"_s);
        const QString text = builder->buildDocument().toString(1);
        QVERIFY(text.contains("start=\"20240202T000000Z\""_L1));
        QVERIFY(!text.contains("20240101"_L1));
    }

    void parameters()
    {
        CaldavListEventQueryBuilder builder;
        QVERIFY(!builder.parameter(u"start"_s).isValid());
        QVERIFY(builder.parameter(u"start"_s).toString().isEmpty());
        QVERIFY(builder.parameter(u"urls"_s).toStringList().isEmpty());
        builder.setParameter(u"start"_s, u"a"_s);
        builder.setParameter(u"start"_s, u"b"_s);
        QCOMPARE(builder.parameter(u"start"_s).toString(), u"b"_s);
        QVERIFY(!builder.parameter(u"Start"_s).isValid());
    }

    void multigetBuilderHoldsUrls_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::newRow("caldav") << int(CalDav);
        QTest::newRow("carddav") << int(CardDav);
    }

    void multigetBuilderHoldsUrls()
    {
        QFETCH(int, protocol);
        const auto &multiget = dynamic_cast<const DavMultigetProtocol &>(dialect(protocol));
        const QStringList urls { u"http://h/b"_s, u"http://h/a"_s };
        const BuilderPtr builder = multiget.multigetQueryBuilder(urls);
        QCOMPARE(builder->parameter(u"urls"_s).toStringList(), urls);
    }
};

QTEST_GUILESS_MAIN(DialectBodiesTest)
#include "tst_dialectbodies.moc"
