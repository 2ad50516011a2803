// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "fuzzharness.h"

#include <Orvel/orvelio.h>
#include <Orvel/orveljob.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using QuenorTest::CannedResponse;
using QuenorTest::RecordedRequest;
using QuenorTest::ScriptedServer;

namespace QuenorFuzz {

namespace {

// No answer of a few kilobytes justifies more requests than this.
constexpr int MaxRequestsPerInput = 500;
constexpr int MaxMillisecondsPerInput = 30000;

struct Harness
{
    QCoreApplication *app = nullptr;
    ScriptedServer *server = nullptr;
    ScriptedServer *proxy = nullptr; // stands in for every host but loopback
    Answer answer;
    int requests = 0;
};

Harness &harness()
{
    static Harness *instance = new Harness; // kept to the end: no teardown order at exit
    return *instance;
}

[[noreturn]] void fail(const char *why)
{
    std::fprintf(stderr, "fuzz harness: %s\n", why);
    std::abort();
}

// Hrefs and Location headers of the input may name any host. Refuse to run
// where one could be reached: scripts/fuzz.sh starts the targets in a network
// namespace of their own that has nothing but loopback.
void requireIsolatedNetwork()
{
    if (qEnvironmentVariableIsSet("QUENOR_FUZZ_ALLOW_NETWORK")) {
        return;
    }
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const auto flags = interface.flags();
        if ((flags & QNetworkInterface::IsUp) && !(flags & QNetworkInterface::IsLoopBack)) {
            fail("a network interface besides loopback is up; run the targets through scripts/fuzz.sh, "
                 "which isolates them in a network namespace");
        }
    }
}

bool isFramingHeader(const QByteArray &name)
{
    static const QByteArray framing[] = { "content-length", "transfer-encoding", "connection", "keep-alive",
        "upgrade", "content-encoding" };
    const QByteArray lower = name.toLower();
    for (const QByteArray &f : framing) {
        if (lower == f) {
            return true;
        }
    }
    return false;
}

// RFC 9110, 5.6.2
bool isTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

} // namespace

void initialize(int *argc, char ***argv)
{
    Harness &h = harness();
    if (h.app) {
        return;
    }
    requireIsolatedNetwork();
    static int qtArgc = 1;
    static char *qtArgv[] = { (*argv)[0], nullptr };
    Q_UNUSED(argc);
    h.app = new QCoreApplication(qtArgc, qtArgv);

    h.server = new ScriptedServer;
    h.proxy = new ScriptedServer;
    if (!h.server->listen() || !h.proxy->listen()) {
        fail("cannot listen on 127.0.0.1");
    }
    QObject::connect(
        h.server, &ScriptedServer::requestReceived, h.server, [&h](const RecordedRequest &request) {
            ++h.requests;
            CannedResponse response = h.answer ? h.answer(request) : CannedResponse();
            // A fresh connection per request: no state carried from one input to the next.
            response.headers.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
            h.server->enqueue(response);
        });
    QObject::connect(h.proxy, &ScriptedServer::requestReceived, h.proxy, [&h](const RecordedRequest &) {
        ++h.requests;
        CannedResponse response;
        response.status = 502;
        response.headers = { { "Connection", "close" } };
        h.proxy->enqueue(response);
    });
    // Loopback hosts bypass an application proxy; every other host lands here.
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, h.proxy->port()));
    OrvelIO::setDefaultTimeout(5s);
}

QUrl serverUrl(const QString &path)
{
    return harness().server->url(path, u"fuzzuser"_s, u"fuzz-secret"_s);
}

void runJob(OrvelJob *job, const Answer &answer)
{
    Harness &h = harness();
    h.answer = answer;
    h.requests = 0;

    int results = 0;
    QEventLoop loop;
    QObject::connect(job, &OrvelJob::result, &loop, [&results, &loop](OrvelJob *) {
        ++results;
        loop.quit();
    });
    QObject::connect(h.server, &ScriptedServer::requestReceived, &loop, [&h, &loop] {
        if (h.requests > MaxRequestsPerInput) {
            loop.quit();
        }
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(MaxMillisecondsPerInput);

    job->start();
    if (results == 0) {
        loop.exec();
    }
    if (h.requests > MaxRequestsPerInput) {
        fail("the job keeps sending requests: an answer can make it loop");
    }
    if (results == 0) {
        fail("the job emitted no result in time");
    }
    // Let the finished job and its requests go, and catch a late second result.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 2) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (results != 1) {
        fail("the job emitted its result more than once");
    }
    h.answer = nullptr;
    h.server->reset();
    h.proxy->reset();
}

CannedResponse multistatus(const QByteArray &body)
{
    return CannedResponse::multistatus(body);
}

QuenorTest::HeaderList headersFrom(const QByteArray &input)
{
    QuenorTest::HeaderList headers;
    const QList<QByteArray> lines = input.split('\n');
    for (const QByteArray &line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0) {
            continue;
        }
        QByteArray name;
        for (const char c : line.left(colon)) {
            if (isTokenChar(c)) {
                name += c;
            }
        }
        if (name.isEmpty() || isFramingHeader(name)) {
            continue;
        }
        QByteArray value;
        for (const char c : line.mid(colon + 1)) {
            // RFC 9110, 5.5: no CR, LF or NUL inside a field value.
            if (c != '\r' && c != '\n' && c != '\0') {
                value += c;
            }
        }
        headers.append(qMakePair(name, value.trimmed()));
    }
    return headers;
}

} // namespace QuenorFuzz
