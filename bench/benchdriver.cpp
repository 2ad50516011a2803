// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "benchdriver.h"

#include "benchcase.h"
#include "multistatusbodies.h"
#include "scriptedserver.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTextStream>

#include <algorithm>

using namespace Qt::StringLiterals;
using QuenorTest::CannedResponse;
using QuenorTest::RecordedRequest;
using QuenorTest::ScriptedServer;

namespace QuenorBench {

namespace {

// Measures each case in a child process while this process plays the server, then reduces the
// repeated runs to medians. For every operation, size and prefix, runAll() resets the scripted
// server, queues the answers the case will ask for with enqueueAnswers(), and has runChild() start
// this same executable and read one JSON object from its standard output. The medians go into a
// Row per operation and size, from which the table and the JSON document are made once all runs
// are over. profile() takes the same path for a single run, with a profiler placed in front of the
// child.
double median(QList<double> values)
{
    // Keeps at() below within range.
    if (values.isEmpty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // The middle value, or the upper of the two middle ones for an even count: of 1, 2, 3 and 4 it
    // returns index 2, the 3.
    return values.at(values.size() / 2);
}

// Queues what one run of `kind` asks for; `warm`, with the warm-up request's answer first.
void enqueueAnswers(ScriptedServer &server, const QString &kind, const QByteArray &answer, bool warm = false)
{
    if (warm) {
        // Tied to the warm-up path, so that the measured answers queued below are kept for the
        // job's own requests.
        server.enqueueFor(
            [](const RecordedRequest &request) {
                return request.path() == warmUpPath().toUtf8();
            },
            CannedResponse::multistatus(emptyMultistatus()));
    }
    if (kind == "list"_L1 || kind == "wire-list"_L1) {
        const QByteArray &listing = answer;
        // The CalDAV listing sends one REPORT per component type; only the
        // events one has items.
        server.enqueueFor(
            [](const RecordedRequest &request) {
                // Matches the component name with its quotes, as it stands in the filter of the
                // request body, so the events request gets the full listing whatever order the
                // three arrive in.
                return request.body.contains("\"VEVENT\"");
            },
            CannedResponse::multistatus(listing));
        // One empty answer each for the other two component types. Without them those REPORTs
        // would have no answer of their own queued.
        server.enqueue(CannedResponse::multistatus(emptyMultistatus()));
        server.enqueue(CannedResponse::multistatus(emptyMultistatus()));
    } else if (!kind.startsWith("dom-"_L1) && !kind.startsWith("stream-"_L1)) {
        // One request, one answer. The "dom-" and "stream-" kinds send no request, so nothing is
        // queued for them.
        server.enqueue(CannedResponse::multistatus(answer));
    }
}

// Runs one case to its end and returns the object it printed. `wrapper` is a program with its
// options that is put in front of the executable; when empty, the executable is started directly.
// A child that prints no usable JSON gives an object with an "error" key, so callers have one test
// for failure.
QJsonObject runChild(
    const QString &kind, int count, const QUrl &serverUrl, bool warm = false, const QStringList &wrapper = {})
{
    QProcess child;
    // The child's messages go straight to this process's standard error, which leaves its standard
    // output holding the JSON alone.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QEventLoop loop;
    QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
    // A program that cannot be started emits no finished(), so without this the loop would wait
    // forever.
    QObject::connect(&child, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QStringList arguments = wrapper;
    arguments << QCoreApplication::applicationFilePath() << u"case"_s << kind << QString::number(count)
              << serverUrl.toString();
    if (warm) {
        arguments << u"warm"_s;
    }
    // start() takes the list by reference, so it sees it without the program name whichever
    // argument is evaluated first. With a wrapper the program is the profiler, and the
    // executable's path becomes one of its arguments.
    child.start(arguments.takeFirst(), arguments);
    // The server answers from this event loop while the child runs.
    loop.exec();
    const QJsonObject result = QJsonDocument::fromJson(child.readAllStandardOutput()).object();
    // Output that is not a JSON object parses to an empty one, so a crash, a failed start and
    // stray text all end here.
    if (result.isEmpty()) {
        QJsonObject failed;
        failed[u"kind"_s] = kind;
        failed[u"count"_s] = count;
        failed[u"error"_s] = u"child exited with %1 and no result"_s.arg(child.exitCode());
        return failed;
    }
    return result;
}

// The medians for one operation and size, the source of one table line and one JSON entry. The
// maps are keyed by prefix, where "job" is the operation itself; the plain fields describe the job
// alone.
struct Row
{
    QString op; // "list" or "fetch"
    int count = 0;
    qint64 bytes = 0;
    QMap<QString, double> cpuMs, wallMs; // by kind prefix: job, wire, dom, stream
    double peakRssKiB = 0;
    double rssGrowthKiB = 0;
    double warmGrowthKiB = 0; // the same after one request through the transfer layer
    // The heap's peak over what was in use before, by kind prefix as above,
    // and the job's in the warm process; negative where the heap is not counted.
    QMap<QString, double> heapGrowthBytes;
    // -1 means not counted, the same mark the missing heap keys are read as.
    double warmHeapGrowthBytes = -1;
};

QString fmt(double value, int decimals = 1)
{
    return QString::number(value, 'f', decimals);
}

} // namespace

// Goes through operations, sizes, prefixes and repetitions in nested loops, one child at a time,
// so that runs do not compete for the machine. A failed run is reported and remembered for the
// exit code, but the remaining runs still take place.
int runAll(const QList<int> &sizes, int repetitions, const QString &jsonPath, const QStringList &ops)
{
    ScriptedServer server;
    if (!server.listen()) {
        QTextStream(stderr) << "cannot listen on 127.0.0.1\n";
        return 1;
    }
    const QUrl serverUrl = server.url();
    QTextStream out(stdout);
    QTextStream err(stderr);
    bool failed = false;
    QJsonArray runs;
    QList<Row> rows;

    for (const QString &op : { u"list"_s, u"fetch"_s, u"query"_s, u"sync"_s, u"discover"_s }) {
        // A name in `ops` that is not in the list above matches nothing and is passed over
        // silently.
        if (!ops.isEmpty() && !ops.contains(op)) {
            continue;
        }
        for (int count : sizes) {
            // Built once and used for every run of this size, so the job and wire cases are served
            // the same bytes.
            const QByteArray answer = answerBody(op, count);
            Row row;
            row.op = op;
            row.count = count;
            row.bytes = answer.size();
            for (const QString &prefix : { u"job"_s, u"wire"_s, u"dom"_s, u"stream"_s }) {
                // The job has no prefix in its kind: for "list" the four kinds are "list",
                // "wire-list", "dom-list" and "stream-list".
                const QString kind = prefix == "job"_L1 ? op : prefix + u'-' + op;
                QList<double> cpu, wall, peak, growth, warmGrowth, heap, warmHeap;
                // Small cases take milliseconds, where a busy machine's noise
                // is largest: give their median more runs.
                const int runsOfThisSize = count < 10000 ? repetitions * 3 : repetitions;
                // With 5 repetitions a size of 1,000 gets 15 runs and a size of 10,000 gets 5.
                for (int rep = 0; rep < runsOfThisSize; ++rep) {
                    // Each run begins with a fresh script, so answers that a failed run left
                    // unused cannot be served to the next.
                    server.reset();
                    enqueueAnswers(server, kind, answer);
                    QJsonObject result = runChild(kind, count, serverUrl);
                    if (prefix == "job"_L1) {
                        // The job cases do not report a size themselves, so it is filled in from
                        // the answer served.
                        result[u"bytes"_s] = row.bytes;
                    }
                    result[u"repetition"_s] = rep;
                    runs.append(result);
                    if (result.contains(u"error"_s)) {
                        err << kind << ' ' << count << ": " << result.value(u"error"_s).toString() << '\n';
                        failed = true;
                    }
                    cpu.append(result.value(u"cpuMs"_s).toDouble());
                    wall.append(result.value(u"wallMs"_s).toDouble());
                    peak.append(result.value(u"peakRssKiB"_s).toDouble());
                    growth.append(result.value(u"peakRssKiB"_s).toDouble()
                        - result.value(u"rssBeforeKiB"_s).toDouble());
                    // The default of -1 carries "not counted" through the median into the table.
                    heap.append(result.value(u"heapPeakGrowthBytes"_s).toDouble(-1));
                    // Only the job is also measured warm. The cold figures must be appended before
                    // this point, since the other prefixes leave the pass here.
                    if (prefix != "job"_L1) {
                        continue;
                    }
                    // The same job in a process whose transfer layer has made
                    // one request already: what the job itself adds.
                    server.reset();
                    // This flag and the one given to runChild() must agree: the first queues the
                    // warm-up's answer, the second makes the child send that request.
                    enqueueAnswers(server, kind, answer, true);
                    QJsonObject warmResult = runChild(kind, count, serverUrl, true);
                    warmResult[u"bytes"_s] = row.bytes;
                    warmResult[u"repetition"_s] = rep;
                    runs.append(warmResult);
                    if (warmResult.contains(u"error"_s)) {
                        err << kind << " (warm) " << count << ": " << warmResult.value(u"error"_s).toString()
                            << '\n';
                        failed = true;
                    }
                    warmGrowth.append(warmResult.value(u"peakRssKiB"_s).toDouble()
                        - warmResult.value(u"rssBeforeKiB"_s).toDouble());
                    warmHeap.append(warmResult.value(u"heapPeakGrowthBytes"_s).toDouble(-1));
                }
                row.cpuMs[prefix] = median(cpu);
                row.wallMs[prefix] = median(wall);
                row.heapGrowthBytes[prefix] = median(heap);
                if (prefix == "job"_L1) {
                    row.peakRssKiB = median(peak);
                    row.rssGrowthKiB = median(growth);
                    row.warmGrowthKiB = median(warmGrowth);
                    row.warmHeapGrowthBytes = median(warmHeap);
                }
                // Progress goes to standard error, so the table on standard output can be
                // redirected without it.
                err << "  " << kind << ' ' << count << ": cpu " << fmt(row.cpuMs[prefix]) << " ms, peak RSS "
                    << fmt(median(peak) / 1024) << " MB, heap peak growth " << fmt(median(heap) / 1e6, 2)
                    << " MB\n";
                err.flush();
            }
            rows.append(row);
        }
    }

    // One line per operation and size; ratios against the in-memory lower bound.
    out << "\nIn-process: list = DavItemsListJob, fetch = DavItemsFetchJob, query = DavItemsQueryJob,\n"
           "sync = DavSyncCollectionJob (both with data), discover = DavCollectionsFetchJob (GroupDAV,\n"
           "items = collections), against the scripted loopback server "
           "(median of "
        << repetitions << ")\n";
    // Each arg() fills the lowest marker left, and a negative width aligns to the left. The widths
    // must stay equal to those of the row lines below, or the columns drift apart.
    out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11 %12 %13 %14 %15 %16 %17\n")
               .arg(u"job"_s, -6)
               .arg(u"items"_s, 7)
               .arg(u"answer MB"_s, 10)
               .arg(u"wall ms"_s, 9)
               .arg(u"CPU ms"_s, 9)
               .arg(u"items/s"_s, 10)
               .arg(u"peak RSS MB"_s, 12)
               .arg(u"growth/answer"_s, 14)
               .arg(u"warm growth/answer"_s, 19)
               .arg(u"heap/answer"_s, 12)
               .arg(u"warm heap/answer"_s, 17)
               .arg(u"wire CPU"_s, 9)
               .arg(u"DOM CPU"_s, 9)
               .arg(u"stream CPU"_s, 11)
               .arg(u"job/LB"_s, 7)
               .arg(u"(job-wire)/LB"_s, 14)
               .arg(u"per-item vs 1k"_s, 15);
    QJsonArray table;
    for (const Row &row : std::as_const(rows)) {
        // Finds the smallest size of the same operation, so the sizes may be given in any order.
        // The row itself takes part in the search, so `first` is never null afterwards.
        const Row *first = nullptr;
        for (const Row &other : std::as_const(rows)) {
            if (other.op == row.op && (!first || other.count < first->count)) {
                first = &other;
            }
        }
        // At least 0.001 ms, which keeps the ratios finite when the median is 0.
        const double lowerBound = std::max(row.cpuMs.value(u"stream"_s), 0.001);
        const double jobCpu = row.cpuMs.value(u"job"_s);
        // What the job costs beyond the transfer alone. The two medians come from different
        // processes, so this can fall below zero.
        const double parseOnly = jobCpu - row.cpuMs.value(u"wire"_s);
        const double perItem = jobCpu / row.count;
        const double perItemFirst = first->cpuMs.value(u"job"_s) / first->count;
        // 1,000 items in 20 ms are 0.02 ms each and 10,000 in 300 ms are 0.03 ms each, giving 1.5:
        // the cost per item grows with the size. The smallest size is compared with itself and
        // gives 1.
        const double growthFactor = perItemFirst > 0 ? perItem / perItemFirst : 0;
        const double itemsPerSecond
            = row.wallMs.value(u"job"_s) > 0 ? row.count / (row.wallMs.value(u"job"_s) / 1000) : 0;
        const double answerMB = row.bytes / 1e6;
        // The growth is in KiB and the answer in bytes, hence the factor: 2,048 KiB over an answer
        // of 1,048,576 bytes is 2.00x. An empty answer is taken as one byte to avoid dividing by
        // zero.
        const double growthPerAnswer = row.rssGrowthKiB * 1024 / std::max<double>(row.bytes, 1);
        const double warmGrowthPerAnswer = row.warmGrowthKiB * 1024 / std::max<double>(row.bytes, 1);
        // Passes a negative mark on as -1 instead of scaling it, so ratio() can still tell "not
        // counted" from a real figure.
        const auto perAnswer = [&row](double bytes) {
            return bytes < 0 ? -1 : bytes / std::max<double>(row.bytes, 1);
        };
        const auto ratio = [](double value) {
            return value < 0 ? u"-"_s : fmt(value, 2) + u'x';
        };
        const double heapPerAnswer = perAnswer(row.heapGrowthBytes.value(u"job"_s, -1));
        const double warmHeapPerAnswer = perAnswer(row.warmHeapGrowthBytes);
        out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11 %12 %13 %14 %15 %16 %17\n")
                   .arg(row.op, -6)
                   .arg(row.count, 7)
                   .arg(fmt(answerMB, 2), 10)
                   .arg(fmt(row.wallMs.value(u"job"_s)), 9)
                   .arg(fmt(jobCpu), 9)
                   .arg(fmt(itemsPerSecond, 0), 10)
                   .arg(fmt(row.peakRssKiB / 1024), 12)
                   .arg(fmt(growthPerAnswer, 2) + u'x', 14)
                   .arg(fmt(warmGrowthPerAnswer, 2) + u'x', 19)
                   .arg(ratio(heapPerAnswer), 12)
                   .arg(ratio(warmHeapPerAnswer), 17)
                   .arg(fmt(row.cpuMs.value(u"wire"_s)), 9)
                   .arg(fmt(row.cpuMs.value(u"dom"_s)), 9)
                   .arg(fmt(row.cpuMs.value(u"stream"_s)), 11)
                   .arg(fmt(jobCpu / lowerBound, 2), 7)
                   .arg(fmt(parseOnly / lowerBound, 2), 14)
                   .arg(fmt(growthFactor, 2) + u'x', 15);
        QJsonObject line;
        line[u"op"_s] = row.op;
        line[u"count"_s] = row.count;
        line[u"answerBytes"_s] = row.bytes;
        line[u"jobWallMs"_s] = row.wallMs.value(u"job"_s);
        line[u"jobCpuMs"_s] = jobCpu;
        line[u"itemsPerSecond"_s] = itemsPerSecond;
        line[u"peakRssKiB"_s] = row.peakRssKiB;
        line[u"rssGrowthKiB"_s] = row.rssGrowthKiB;
        line[u"rssGrowthPerAnswerByte"_s] = growthPerAnswer;
        line[u"warmRssGrowthKiB"_s] = row.warmGrowthKiB;
        line[u"warmRssGrowthPerAnswerByte"_s] = warmGrowthPerAnswer;
        // Without heap counting these keys are absent, so a reader of the JSON does not mistake -1
        // for a measurement.
        if (heapPerAnswer >= 0) {
            line[u"heapPeakGrowthBytes"_s] = row.heapGrowthBytes.value(u"job"_s);
            line[u"heapPeakGrowthPerAnswerByte"_s] = heapPerAnswer;
            line[u"warmHeapPeakGrowthBytes"_s] = row.warmHeapGrowthBytes;
            line[u"warmHeapPeakGrowthPerAnswerByte"_s] = warmHeapPerAnswer;
            line[u"wireHeapPeakGrowthBytes"_s] = row.heapGrowthBytes.value(u"wire"_s);
            line[u"streamHeapPeakGrowthBytes"_s] = row.heapGrowthBytes.value(u"stream"_s);
        }
        line[u"wireCpuMs"_s] = row.cpuMs.value(u"wire"_s);
        line[u"domCpuMs"_s] = row.cpuMs.value(u"dom"_s);
        line[u"streamCpuMs"_s] = row.cpuMs.value(u"stream"_s);
        line[u"jobOverLowerBound"_s] = jobCpu / lowerBound;
        line[u"parseOverLowerBound"_s] = parseOnly / lowerBound;
        line[u"perItemCpuVsSmallest"_s] = growthFactor;
        table.append(line);
    }
    out << "LB = one QXmlStreamReader pass over the same bytes in memory (href, etag, data). wire = the "
           "same\n"
           "requests through the transfer layer without parsing. growth/answer = (peak RSS - RSS before the\n"
           "job) / answer size; warm growth/answer = the same in a process that made one small request to\n"
           "the server first (network stack set up, peak reset after it). heap/answer = (peak of the bytes\n"
           "in use by malloc - bytes in use before the job) / answer size, raw and warm (\"-\": not "
           "counted,\n"
           "sanitizer build). per-item vs 1k = CPU per item "
           "relative to the smallest size (1.0 = "
           "linear).\n";
    out.flush();

    if (!jsonPath.isEmpty()) {
        QJsonObject document;
        // The medians as in the table; the next entry holds every single run, failed ones
        // included.
        document[u"inProcess"_s] = table;
        document[u"inProcessRuns"_s] = runs;
        document[u"repetitions"_s] = repetitions;
        QFile file(jsonPath);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            file.write(QJsonDocument(document).toJson());
        } else {
            // The table is already printed, so an unwritable path loses the JSON but not the
            // figures; it still makes the exit code 1.
            err << "cannot write " << jsonPath << '\n';
            failed = true;
        }
    }
    return failed ? 1 : 0;
}

// Makes one run with no repetitions or medians, because the profile is the result. The server
// stays outside the profiler, in this process.
int profile(const QString &kind, int count, const QString &outFile, bool heaptrack, bool warm)
{
    ScriptedServer server;
    if (!server.listen()) {
        return 1;
    }
    // "dom-list" gives "list". A plain "list" has no dash, so indexOf() returns -1, mid(0) keeps
    // the whole name, and both kinds of name work.
    enqueueAnswers(server, kind, answerBody(kind.mid(kind.indexOf(u'-') + 1), count), warm);
    const QStringList wrapper = heaptrack
        ? QStringList { u"heaptrack"_s, u"-o"_s, outFile }
        : QStringList { u"valgrind"_s, u"--tool=callgrind"_s, u"--callgrind-out-file="_s + outFile };
    const QJsonObject result = runChild(kind, count, server.url(), warm, wrapper);
    // The summary mixed into the output means the child's JSON cannot be relied on here, so
    // success is judged by the file, not by `result`.
    if (heaptrack) {
        // heaptrack prints its summary where the case prints its figures.
        const QString written = outFile + u".zst"_s;
        if (!QFile::exists(written)) {
            QTextStream(stderr) << "heaptrack wrote no " << written << '\n';
            return 1;
        }
        QTextStream(stdout) << "allocations written to " << written << '\n';
        return 0;
    }
    QTextStream(stdout) << QJsonDocument(result).toJson(QJsonDocument::Compact) << '\n';
    return result.contains(u"error"_s) ? 1 : 0;
}

} // namespace QuenorBench
