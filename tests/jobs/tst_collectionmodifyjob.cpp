// Collection property changes over the scripted server: the PROPPATCH body and how answers are judged.
#include "collectionjobtesthelpers.h"
#include "scriptedserver.h"

#include <Quenor/davcollectionmodifyjob.h>

#include <Orvel/orvelio.h>

#include <QPointer>

#include <memory>

using namespace Qt::StringLiterals;
using namespace QuenorTest;
using namespace CollectionJobTests;
using Quenor::DavCollectionModifyJob;
using Quenor::DavUrl;

namespace {
const QString appleNs = u"http://apple.com/ns/ical/"_s;

// "namespace|name=text" of each property below propertyupdate/<group>/prop.
QStringList groupContent(const QDomElement &update, const QString &group)
{
    QStringList content;
    const QDomElement prop = update.firstChildElement(group).firstChildElement(u"prop"_s);
    for (QDomElement e = prop.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        content << e.namespaceURI() + u'|' + e.localName() + u'=' + e.text();
    }
    return content;
}
} // namespace

class TestCollectionModifyJob : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void body_data()
    {
        QTest::addColumn<QStringList>("sets"); // name, value, ns triples
        QTest::addColumn<QStringList>("removes"); // name, ns pairs
        QTest::addColumn<QStringList>("groups");
        QTest::addColumn<QStringList>("expectedSet");
        QTest::addColumn<QStringList>("expectedRemove");

        QTest::newRow("one set") << QStringList { u"displayname"_s, u"Work"_s, u"DAV:"_s } << QStringList()
                                 << QStringList { u"DAV:|set"_s }
                                 << QStringList { u"DAV:|displayname=Work"_s } << QStringList();
        QTest::newRow("removes only")
            << QStringList() << QStringList { u"calendar-color"_s, appleNs, u"displayname"_s, u"DAV:"_s }
            << QStringList { u"DAV:|remove"_s } << QStringList()
            << QStringList { appleNs + u"|calendar-color="_s, u"DAV:|displayname="_s };
        QTest::newRow("both, set first, call order kept, duplicates kept")
            << QStringList { u"displayname"_s, u"A & <B>"_s, u"DAV:"_s, u"calendar-color"_s, u"#FF0000FF"_s,
                   appleNs, u"displayname"_s, u"Again"_s, u"DAV:"_s }
            << QStringList { u"calendar-description"_s, u"urn:ietf:params:xml:ns:caldav"_s }
            << QStringList { u"DAV:|set"_s, u"DAV:|remove"_s }
            << QStringList { u"DAV:|displayname=A & <B>"_s, appleNs + u"|calendar-color=#FF0000FF"_s,
                   u"DAV:|displayname=Again"_s }
            << QStringList { u"urn:ietf:params:xml:ns:caldav|calendar-description="_s };
        // Without namespace the element must not inherit the DAV: default namespace of its parents.
        QTest::newRow("empty namespace")
            << QStringList { u"plain"_s, u"v"_s, QString() } << QStringList { u"other"_s, QString() }
            << QStringList { u"DAV:|set"_s, u"DAV:|remove"_s } << QStringList { u"|plain=v"_s }
            << QStringList { u"|other="_s };
    }

    void body()
    {
        QFETCH(QStringList, sets);
        QFETCH(QStringList, removes);
        QFETCH(QStringList, groups);
        QFETCH(QStringList, expectedSet);
        QFETCH(QStringList, expectedRemove);

        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(multistatus(response("/cal/", "<d:displayname/>"))));

        std::unique_ptr<DavCollectionModifyJob> job(new DavCollectionModifyJob(
            DavUrl(server.url(u"/cal/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav)));
        for (int i = 0; i + 2 < sets.size(); i += 3) {
            job->setCollectionProperty(sets.at(i), sets.at(i + 1), sets.at(i + 2));
        }
        for (int i = 0; i + 1 < removes.size(); i += 2) {
            job->removeCollectionProperty(removes.at(i), removes.at(i + 1));
        }
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), 0);

        QCOMPARE(server.requestCount(), 1);
        const RecordedRequest request = server.requests().at(0);
        QCOMPARE(request.method, "PROPPATCH");
        QCOMPARE(request.path(), "/cal/");
        QVERIFY(request.header("Content-Type").startsWith("text/xml"));
        QVERIFY(!request.hasHeader("Depth"));
        QCOMPARE(request.header("Authorization"), "Basic " + QByteArray("alice:secret").toBase64());

        const QDomElement update = parseBody(request.body).documentElement();
        QCOMPARE(update.namespaceURI() + u'|' + update.localName(), u"DAV:|propertyupdate"_s);
        QCOMPARE(childNames(update), groups);
        QCOMPARE(groupContent(update, u"set"_s), expectedSet);
        QCOMPARE(groupContent(update, u"remove"_s), expectedRemove);
    }

    // The job's own setter does not hide QObject's: a dynamic property set on
    // the job is just that, and the older names still queue changes.
    void qobjectPropertiesStayReachable()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(multistatus(response("/cal/", "<d:displayname/>"))));

        std::unique_ptr<DavCollectionModifyJob> job(new DavCollectionModifyJob(
            DavUrl(server.url(u"/cal/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav)));
        QVERIFY(!job->setProperty("requestId", 42));
        QCOMPARE(job->property("requestId").toInt(), 42);
        job->setProperty(u"displayname"_s, u"Old name"_s, u"DAV:"_s);
        job->removeProperty(u"calendar-color"_s, appleNs);
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), 0);
        QCOMPARE(job->property("requestId").toInt(), 42);

        const QDomElement update = parseBody(server.requests().at(0).body).documentElement();
        QCOMPARE(groupContent(update, u"set"_s), QStringList { u"DAV:|displayname=Old name"_s });
        QCOMPARE(groupContent(update, u"remove"_s), QStringList { appleNs + u"|calendar-color="_s });
    }

    void nothingQueued()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        auto *job = new DavCollectionModifyJob(DavUrl(server.url(u"/cal/"_s), Quenor::CalDav));
        QPointer<DavCollectionModifyJob> guard(job);
        QSignalSpy spy(job, &OrvelJob::result);
        int errorSeen = -1;
        QString textSeen;
        connect(job, &OrvelJob::result, this, [&](OrvelJob *) {
            errorSeen = job->error();
            textSeen = job->errorText();
        });
        job->start();
        // Decided inside start(), announced once it returned.
        QCOMPARE(spy.count(), 0);
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(errorSeen, int(Quenor::ErrCollectionModifyNoProperties));
        QCOMPARE(textSeen, u"No properties to change or remove"_s);
        QTRY_VERIFY(guard.isNull());
        QCOMPARE(server.requestCount(), 0);
    }

    void answers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("responseCode");
        QTest::addColumn<QString>("text");

        const QString refused = u"There was an error when modifying the properties"_s;
        QTest::newRow("207, 200 propstat")
            << 207 << multistatus(response("/cal/", "<d:displayname/>")) << 0 << 0 << QString();
        QTest::newRow("207, 200 and 403 propstats")
            << 207
            << multistatus("<d:response><d:href>/cal/</d:href>"
                           "<d:propstat><d:prop><d:displayname/></d:prop><d:status>HTTP/1.1 200 "
                           "OK</d:status></d:propstat>"
                           "<d:propstat><d:prop><x:y xmlns:x=\"urn:x\"/></d:prop>"
                           "<d:status>HTTP/1.1 403 Forbidden</d:status>"
                           "<d:responsedescription>inner text</d:responsedescription></d:propstat>"
                           "</d:response>")
            << int(Quenor::ErrCollectionModifyResponse) << 0 << refused;
        QTest::newRow("424 with description below the response")
            << 207
            << multistatus("<d:response><d:href>/cal/</d:href>"
                           "<d:propstat><d:prop><d:displayname/></d:prop>"
                           "<d:status>HTTP/1.1 424 Failed Dependency</d:status></d:propstat>"
                           "<d:responsedescription>Protected property</d:responsedescription></d:response>")
            << int(Quenor::ErrCollectionModifyResponse) << 0
            << refused + u"\nThe server returned more information:\nProtected property"_s;
        QTest::newRow("propstat without status")
            << 207
            << multistatus(
                   "<d:response><d:href>/cal/</d:href><d:propstat><d:prop/></d:propstat></d:response>")
            << int(Quenor::ErrCollectionModifyResponse) << 0 << refused;
        QTest::newRow("only the first response counts")
            << 207
            << multistatus(response("/cal/", "<d:displayname/>")
                   + response("/cal/", "<d:displayname/>", "HTTP/1.1 403 Forbidden"))
            << 0 << 0 << QString();
        // An answer that cannot be read cannot say the change was made.
        QTest::newRow("not XML") << 207 << QByteArray("this is no XML") << int(Quenor::ErrAnswerUnreadable)
                                 << 207 << QString();
        QTest::newRow("cut off") << 207 << multistatus(response("/cal/", "<d:displayname/>")).chopped(30)
                                 << int(Quenor::ErrAnswerUnreadable) << 207 << QString();
        QTest::newRow("207 without body")
            << 207 << QByteArray() << int(Quenor::ErrAnswerUnreadable) << 207 << QString();
        QTest::newRow("200, not XML")
            << 200 << QByteArray("done") << int(Quenor::ErrAnswerUnreadable) << 200 << QString();
        // A bare success status, nothing to read.
        QTest::newRow("200 without body") << 200 << QByteArray() << 0 << 0 << QString();
        QTest::newRow("204") << 204 << QByteArray() << 0 << 0 << QString();
        QTest::newRow("403")
            << 403 << QByteArray() << int(Quenor::ErrCollectionModify) << 403
            << u"There was a problem with the request. The collection has not been modified on the "
               u"server.\n (403)."_s;
        QTest::newRow("500") << 500 << QByteArray("boom") << int(Quenor::ErrCollectionModify) << 500
                             << QString();
    }

    void answers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, error);
        QFETCH(int, responseCode);
        QFETCH(QString, text);

        ScriptedServer server;
        QVERIFY(server.listen());
        CannedResponse answer = CannedResponse::multistatus(body);
        answer.status = status;
        server.enqueue(answer);

        std::unique_ptr<DavCollectionModifyJob> job(new DavCollectionModifyJob(
            DavUrl(server.url(u"/cal/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav)));
        job->setProperty(u"displayname"_s, u"New"_s, u"DAV:"_s);
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        QCOMPARE(job->error(), error);
        QCOMPARE(job->latestResponseCode(), responseCode);
        if (error == Quenor::ErrAnswerUnreadable) {
            QCOMPARE(job->errorText(),
                Quenor::Error(Quenor::ErrAnswerUnreadable, status, QString(), 0).errorText());
        } else if (error == Quenor::ErrCollectionModify) {
            // The transfer layer's text for the status may vary; the frame may not.
            QVERIFY(job->errorText().startsWith(
                u"There was a problem with the request. The collection has not been modified on the server.\n"_s));
            QVERIFY(job->errorText().endsWith(u" (%1)."_s.arg(status)));
        } else {
            QCOMPARE(job->errorText(), text);
        }
        QVERIFY(!job->errorText().contains(u"secret"_s));
        QCOMPARE(job->davError().jobErrorCode(), 0);
        QTRY_COMPARE(spy.count(), 1);
    }

    // No answer at all: a transfer error with no status, which may be retried.
    void noAnswer()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        CannedResponse silent;
        silent.action = CannedResponse::NeverAnswer;
        server.enqueue(silent);

        const auto previous = OrvelIO::defaultTimeout();
        OrvelIO::setDefaultTimeout(std::chrono::milliseconds(500));
        std::unique_ptr<DavCollectionModifyJob> job(new DavCollectionModifyJob(
            DavUrl(server.url(u"/cal/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav)));
        job->removeProperty(u"displayname"_s, u"DAV:"_s);
        QSignalSpy spy(job.get(), &OrvelJob::result);
        const bool finished = runJob(job.get(), spy);
        OrvelIO::setDefaultTimeout(previous);
        QVERIFY(finished);

        QCOMPARE(job->error(), int(Quenor::ErrCollectionModify));
        QCOMPARE(job->latestResponseCode(), 0);
        QVERIFY(job->davError().jobErrorCode() != 0);
        QVERIFY(job->canRetryLater());
        QVERIFY(!job->errorText().contains(u"secret"_s));
    }
};

QTEST_GUILESS_MAIN(TestCollectionModifyJob)
#include "tst_collectionmodifyjob.moc"
