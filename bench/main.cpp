// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "benchcase.h"
#include "benchdriver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QTextStream>

using namespace Qt::StringLiterals;

// quenor-bench [--sizes 1000,10000,50000] [--repetitions 3] [--ops list,discover] [--json FILE]
// quenor-bench --profile KIND [--profile-count N] [--callgrind-out FILE] [--heaptrack] [--warm]
// quenor-bench case KIND COUNT SERVER-URL [warm]  (one case; used by the driver)
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if ((args.size() == 5 || (args.size() == 6 && args.at(5) == "warm"_L1)) && args.at(1) == "case"_L1) {
        const QJsonObject result = QuenorBench::runCase(
            args.at(2), args.at(3).toInt(), QUrl(args.at(4), QUrl::StrictMode), args.size() == 6);
        QTextStream(stdout) << QJsonDocument(result).toJson(QJsonDocument::Compact) << '\n';
        return result.contains(u"error"_s) ? 1 : 0;
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(u"Measures item listing and multiget against a loopback server."_s);
    parser.addHelpOption();
    parser.addOption({ u"sizes"_s, u"Comma-separated item counts."_s, u"list"_s, u"1000,10000,50000"_s });
    parser.addOption({ u"repetitions"_s, u"Runs per case; the median is shown."_s, u"n"_s, u"3"_s });
    parser.addOption({ u"ops"_s,
        u"Comma-separated jobs to run (list, fetch, query, sync, discover); all by default."_s, u"list"_s });
    parser.addOption({ u"json"_s, u"Write all figures to this file."_s, u"file"_s });
    parser.addOption({ u"profile"_s, u"Run one case (e.g. fetch) under callgrind instead."_s, u"kind"_s });
    parser.addOption({ u"profile-count"_s, u"Item count of the profiled case."_s, u"n"_s, u"10000"_s });
    parser.addOption({ u"callgrind-out"_s, u"Profile file."_s, u"file"_s, u"callgrind.out"_s });
    parser.addOption({ u"heaptrack"_s, u"Profile the case's allocations with heaptrack instead."_s });
    parser.addOption({ u"warm"_s, u"Profile the case after one small request (see the warm figures)."_s });
    parser.process(app);
    if (parser.isSet(u"profile"_s)) {
        return QuenorBench::profile(parser.value(u"profile"_s), parser.value(u"profile-count"_s).toInt(),
            parser.value(u"callgrind-out"_s), parser.isSet(u"heaptrack"_s), parser.isSet(u"warm"_s));
    }

    QList<int> sizes;
    for (const QString &size : parser.value(u"sizes"_s).split(u',', Qt::SkipEmptyParts)) {
        sizes.append(size.toInt());
    }
    return QuenorBench::runAll(sizes, std::max(1, parser.value(u"repetitions"_s).toInt()),
        parser.value(u"json"_s), parser.value(u"ops"_s).split(u',', Qt::SkipEmptyParts));
}
