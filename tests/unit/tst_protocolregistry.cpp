/*
 * Checks that a lookup by protocol value hands out one lasting object per protocol, that queries
 * about protocols answer quietly for unknown values, and that the request factory sets up its DAV
 * jobs as expected. Lookups through protocolFor share state for the whole process, so slot order
 * matters: QTest runs slots as declared, and the first one relies on nothing having been looked
 * up. The threaded test avoids that state with registries of its own. Log lines are gathered
 * through two file-level variables, and requests aim at a closed local port, where they are
 * inspected and killed or left to fail.
 */
#include "dialects/caldavprotocol_p.h"
#include "dialects/carddavprotocol_p.h"
#include "dialects/groupdavprotocol_p.h"
#include "framework/davprotocolregistry_p.h"
#include "framework/davrequestfactory_p.h"

#include <Orvel/orvelio.h>
#include <Quenor/protocolinfo.h>

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <array>
#include <latch>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using namespace Quenor;

namespace {

// A Qt message handler is a plain function and cannot carry an object, so the capture keeps its
// state here. That allows one MessageCapture at a time: a second one inside the first would save
// captureMessage as its own previous handler, and the next message would call itself without end.
QStringList capturedMessages;
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtCriticalMsg || type == QtWarningMsg) {
        capturedMessages << QString::fromLatin1(context.category ? context.category : "") + u": "_s + message;
    }
    // Everything is passed on, debug lines too, because the handler QTest installed is the one
    // that ticks off messages announced with ignoreMessage. Without this call unknownProtocol
    // would fail for a message that did come.
    previousHandler(type, context, message);
}

// Records the warnings and critical lines logged while it lives.
class MessageCapture
{
public:
    MessageCapture()
    {
        capturedMessages.clear();
        previousHandler = qInstallMessageHandler(captureMessage);
    }
    ~MessageCapture() { qInstallMessageHandler(previousHandler); }
    QStringList messages() const { return capturedMessages; }
};

// A loopback port nobody listens on, so requests fail fast and never leave the machine.
QUrl closedPortUrl(const QString &path)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost)) {
        return QUrl();
    }
    // listen() without a port lets the system choose a free one. The number has to be read before
    // close(), after which serverPort() gives 0. If listening fails, callers get an invalid URL
    // and check for it.
    const quint16 port = server.serverPort();
    server.close();
    QUrl url;
    url.setScheme(u"http"_s);
    url.setHost(u"127.0.0.1"_s);
    url.setPort(port);
    url.setPath(path);
    return url;
}

} // namespace

class ProtocolRegistryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs first, in a fresh process: nothing has been looked up yet.
    void groupDavLookupFirst()
    {
        const DavProtocolBase *groupdav = protocolFor(GroupDav);
        QVERIFY(groupdav);
        QVERIFY(dynamic_cast<const GroupdavProtocol *>(groupdav));
        QVERIFY(!dynamic_cast<const DavMultigetProtocol *>(groupdav));
        QCOMPARE(protocolFor(GroupDav), groupdav);
    }

    // The second lookups come in another order than the first, so an object replaced by a later
    // lookup of another protocol would show.
    void oneObjectPerProtocol()
    {
        const DavProtocolBase *caldav = protocolFor(CalDav);
        const DavProtocolBase *carddav = protocolFor(CardDav);
        const DavProtocolBase *groupdav = protocolFor(GroupDav);
        QVERIFY(caldav && carddav && groupdav);
        QCOMPARE(protocolFor(CardDav), carddav);
        QCOMPARE(protocolFor(CalDav), caldav);
        QVERIFY(caldav != carddav && carddav != groupdav && caldav != groupdav);

        QVERIFY(dynamic_cast<const CaldavProtocol *>(caldav));
        QVERIFY(dynamic_cast<const CarddavProtocol *>(carddav));
        QVERIFY(dynamic_cast<const DavMultigetProtocol *>(caldav));
        QVERIFY(dynamic_cast<const DavMultigetProtocol *>(carddav));
    }

    // Several threads, each with its own jobs, look a protocol up for the
    // first time at once: all get the same, complete object. Many fresh
    // registries, so the first lookups really meet; under the address
    // sanitizer an object made twice and dropped once is a use after free.
    void concurrentFirstLookups_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::newRow("CalDAV") << int(CalDav);
        QTest::newRow("CardDAV") << int(CardDav);
        QTest::newRow("GroupDAV") << int(GroupDav);
    }

    void concurrentFirstLookups()
    {
        QFETCH(int, protocol);
        constexpr int threadCount = 4;
        constexpr int rounds = 200;
        for (int round = 0; round < rounds; ++round) {
            DavProtocolRegistry registry;
            std::array<const DavProtocolBase *, threadCount> found {};
            std::array<bool, threadCount> multiget {};
            // The latch holds the threads back until all four have arrived; without it the first
            // could be done before the last is created. It can be used once, so a round makes its
            // own.
            std::latch start(threadCount);
            std::vector<std::thread> threads;
            for (int t = 0; t < threadCount; ++t) {
                // t is copied because the loop changes it. The rest is captured by reference and
                // outlives the threads, which are joined in the same round. A thread writes its
                // own array elements, so no lock is needed.
                threads.emplace_back([&, t] {
                    start.arrive_and_wait();
                    found[t] = registry.protocol(Protocol(protocol));
                    multiget[t] = found[t]->useMultiget();
                });
            }
            // Joining comes before the checks: a failing QCOMPARE leaves the slot, and destroying
            // a thread that was not joined ends the process.
            for (std::thread &thread : threads) {
                thread.join();
            }
            for (int t = 0; t < threadCount; ++t) {
                QCOMPARE(found[t], found[0]);
                QCOMPARE(multiget[t], protocol != int(GroupDav));
            }
            QCOMPARE(registry.protocol(Protocol(protocol)), found[0]);
        }
    }

    void unknownProtocol_data()
    {
        QTest::addColumn<int>("value");
        QTest::newRow("3") << 3;
        QTest::newRow("-1") << -1;
        QTest::newRow("large") << 1000;
    }

    void unknownProtocol()
    {
        QFETCH(int, value);
        const QString line = u"Unknown protocol: "_s + QString::number(value);
        // Announced before the lookup that logs it. QTest compares the bare text, for 3 "Unknown
        // protocol: 3", while the capture also sees the category, "vorn.dav: Unknown protocol: 3",
        // and proves that the line comes exactly once.
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(line));
        {
            MessageCapture capture;
            QVERIFY(!protocolFor(static_cast<Protocol>(value)));
            QCOMPARE(capture.messages(), QStringList { u"vorn.dav: "_s + line });
        }
        // Known protocols are unaffected.
        QVERIFY(protocolFor(CalDav));
    }

    void protocolInfoQueries_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("multiget");
        QTest::addColumn<QString>("homeSet");
        QTest::addColumn<QString>("homeSetNS");

        QTest::newRow("caldav") << int(CalDav) << true << u"calendar-home-set"_s
                                << u"urn:ietf:params:xml:ns:caldav"_s;
        QTest::newRow("carddav") << int(CardDav) << true << u"addressbook-home-set"_s
                                 << u"urn:ietf:params:xml:ns:carddav"_s;
        QTest::newRow("groupdav") << int(GroupDav) << false << QString() << QString();
        QTest::newRow("unknown 3") << 3 << false << QString() << QString();
        QTest::newRow("unknown -1") << -1 << false << QString() << QString();
    }

    // Unknown values give plain answers and no critical line.
    void protocolInfoQueries()
    {
        QFETCH(int, value);
        QFETCH(bool, multiget);
        QFETCH(QString, homeSet);
        QFETCH(QString, homeSetNS);

        const Protocol protocol = static_cast<Protocol>(value);
        MessageCapture capture;
        QCOMPARE(ProtocolInfo::useMultiget(protocol), multiget);
        QCOMPARE(ProtocolInfo::principalHomeSet(protocol), homeSet);
        // QString's == takes null and empty as equal, so null is checked apart: protocols without
        // a home set must give a null string.
        QCOMPARE(ProtocolInfo::principalHomeSet(protocol).isNull(), homeSet.isNull());
        QCOMPARE(ProtocolInfo::principalHomeSetNS(protocol), homeSetNS);
        QCOMPARE(ProtocolInfo::principalHomeSetNS(protocol).isNull(), homeSetNS.isNull());
        QCOMPARE(capture.messages(), QStringList());
    }

    void requestMetaData_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("depth");
        QTest::newRow("propfind depth 1") << u"propfind"_s << u"1"_s;
        QTest::newRow("propfind depth 0") << u"propfind"_s << u"0"_s;
        QTest::newRow("report depth 0") << u"report"_s << u"0"_s;
        QTest::newRow("report depth 1") << u"report"_s << u"1"_s;
        QTest::newRow("proppatch") << u"proppatch"_s << QString();
    }

    // Inspected before the request runs, then killed so nothing is sent.
    void requestMetaData()
    {
        QFETCH(QString, kind);
        QFETCH(QString, depth);

        const QUrl url = closedPortUrl(u"/cal/"_s);
        QVERIFY(url.isValid());
        const QString body = u"<propfind xmlns=\"DAV:\"/>"_s;
        OrvelIO::DavJob *request = nullptr;
        if (kind == "propfind"_L1) {
            request = createPropFindRequest(url, body, depth);
        } else if (kind == "report"_L1) {
            request = createReportRequest(url, body, depth);
        } else {
            request = createPropPatchRequest(url, body);
        }
        QVERIFY(request);
        QPointer<OrvelIO::DavJob> guard(request);

        QMap<QString, QString> expected { { u"cookies"_s, u"none"_s }, { u"no-auth-prompt"_s, u"true"_s } };
        if (kind == "proppatch"_L1) {
            expected.insert(u"customHTTPHeader"_s, u"Content-Type: text/xml"_s);
        }
        QCOMPARE(request->outgoingMetaData(), expected);
        QCOMPARE(request->url(), url);

        const QVariant davDepth = request->property("davDepth");
        if (kind == "proppatch"_L1) {
            QVERIFY(!davDepth.isValid());
        } else {
            // The type comes first, since toString() would also turn a number 1 into "1".
            QCOMPARE(davDepth.metaType(), QMetaType::fromType<QString>());
            QCOMPARE(davDepth.toString(), depth);
        }

        // No event loop has run here since the request was made. The wait below runs the loop
        // until the job is deleted, which clears the guard.
        request->kill();
        QTRY_VERIFY(guard.isNull());
    }

    // Left to run, a factory request starts by itself and reports its failure once.
    void requestStartsByItself()
    {
        const QUrl url = closedPortUrl(u"/book/"_s);
        QVERIFY(url.isValid());
        OrvelIO::DavJob *request = createPropFindRequest(url, u"<propfind xmlns=\"DAV:\"/>"_s, u"1"_s);
        QPointer<OrvelIO::DavJob> guard(request);
        QSignalSpy results(request, &OrvelJob::result);
        int error = 0;
        // The error is read while the signal is being delivered, as the job is deleted afterwards
        // and the pointer must not be used then.
        connect(request, &OrvelJob::result, this, [&error](OrvelJob *job) {
            error = job->error();
        });
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 30000);
        QVERIFY(error != 0);
        QCOMPARE(results.at(0).at(0).value<OrvelJob *>(), static_cast<OrvelJob *>(request));
        QTRY_VERIFY(guard.isNull());
        // Counted again once the job is gone, so a second result sent on its way out would show.
        QCOMPARE(results.size(), 1);
    }
};

QTEST_GUILESS_MAIN(ProtocolRegistryTest)
#include "tst_protocolregistry.moc"
