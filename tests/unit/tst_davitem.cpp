#include <Quenor/davitem.h>

#include <QBuffer>
#include <QDataStream>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;

class DavItemTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaults()
    {
        const DavItem item;
        QVERIFY(item.url().url().isEmpty());
        QVERIFY(item.contentType().isEmpty());
        QVERIFY(item.data().isEmpty());
        QVERIFY(item.etag().isEmpty());
    }

    void copyIsIndependent()
    {
        const DavUrl url(QUrl(u"https://host/cal/1.ics"_s), CalDav);
        DavItem original(url, u"text/calendar"_s, "BEGIN:VCALENDAR", u"\"1\""_s);
        DavItem copy = original;
        copy.setEtag(u"\"2\""_s);
        copy.setData("other");
        copy.setContentType(u"text/vcard"_s);
        copy.setUrl(DavUrl(QUrl(u"https://host/cal/2.ics"_s), CardDav));

        QCOMPARE(original.etag(), u"\"1\""_s);
        QCOMPARE(original.data(), QByteArray("BEGIN:VCALENDAR"));
        QCOMPARE(original.contentType(), u"text/calendar"_s);
        QCOMPARE(original.url().url(), QUrl(u"https://host/cal/1.ics"_s));
        QCOMPARE(original.url().protocol(), CalDav);
        QCOMPARE(copy.etag(), u"\"2\""_s);

        DavItem assigned;
        assigned = original;
        original.setEtag(u"\"3\""_s);
        QCOMPARE(assigned.etag(), u"\"1\""_s);

        DavItem moved = std::move(assigned);
        QCOMPARE(moved.etag(), u"\"1\""_s);
        assigned = moved; // a moved-from object can be assigned to again
        QCOMPARE(assigned.data(), QByteArray("BEGIN:VCALENDAR"));
    }

    void streamRoundTrip_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("etag");

        QTest::newRow("caldav") << QUrl(u"https://alice:secret@host/cal/1.ics"_s) << int(CalDav)
                                << u"text/calendar"_s << QByteArray("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n")
                                << u"\"abc\""_s;
        QTest::newRow("zero bytes") << QUrl(u"https://host/book/1.vcf"_s) << int(CardDav) << u"text/vcard"_s
                                    << QByteArray("a\0b\0\0c", 6) << u"W/\"weak\""_s;
        QTest::newRow("empty") << QUrl() << int(GroupDav) << QString() << QByteArray() << QString();
    }

    void streamRoundTrip()
    {
        QFETCH(QUrl, url);
        QFETCH(int, protocol);
        QFETCH(QString, contentType);
        QFETCH(QByteArray, data);
        QFETCH(QString, etag);

        const DavItem item(DavUrl(url, Protocol(protocol)), contentType, data, etag);
        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            out << item;
        }
        DavItem back(DavUrl(QUrl(u"https://stale/"_s), CardDav), u"stale"_s, "stale", u"stale"_s);
        QDataStream in(bytes);
        in >> back;
        QCOMPARE(in.status(), QDataStream::Ok);
        QVERIFY(in.atEnd());
        // Everything but the credentials, which a stream never keeps.
        QCOMPARE(back.url().url(), url.adjusted(QUrl::RemoveUserInfo));
        QVERIFY(!bytes.contains("secret"));
        QVERIFY(!bytes.contains("alice"));
        QCOMPARE(int(back.url().protocol()), protocol);
        QCOMPARE(back.contentType(), contentType);
        QCOMPARE(back.data(), data);
        QCOMPARE(back.data().size(), data.size());
        QCOMPARE(back.etag(), etag);
    }

    void streamFieldOrder()
    {
        const QUrl url(u"http://host/dav/x"_s);
        const DavItem item(DavUrl(url, GroupDav), u"text/x-vcard"_s, QByteArray("d\0", 2), u"\"e\""_s);
        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            out << item;
        }
        QDataStream in(bytes);
        QString protocol;
        QUrl readUrl;
        QString contentType;
        QByteArray data;
        QString etag;
        in >> protocol >> readUrl >> contentType >> data >> etag;
        QCOMPARE(in.status(), QDataStream::Ok);
        QVERIFY(in.atEnd());
        QCOMPARE(protocol, u"2"_s);
        QCOMPARE(readUrl, url);
        QCOMPARE(contentType, u"text/x-vcard"_s);
        QCOMPARE(data, QByteArray("d\0", 2));
        QCOMPARE(etag, u"\"e\""_s);
    }

    // What earlier versions wrote (the URL with user name and password)
    // still reads, URL as it was written.
    void streamWithCredentialsReads()
    {
        const QUrl url(u"https://alice:secret@host/cal/1.ics"_s);
        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            out << u"0"_s << url << u"text/calendar"_s << QByteArray("data") << u"\"e\""_s;
        }
        DavItem back;
        QDataStream in(bytes);
        in >> back;
        QCOMPARE(in.status(), QDataStream::Ok);
        QVERIFY(in.atEnd());
        QCOMPARE(back.url().url(), url);
        QCOMPARE(back.url().protocol(), CalDav);
        QCOMPARE(back.contentType(), u"text/calendar"_s);
        QCOMPARE(back.data(), QByteArray("data"));
        QCOMPARE(back.etag(), u"\"e\""_s);
    }
};

QTEST_GUILESS_MAIN(DavItemTest)
#include "tst_davitem.moc"
