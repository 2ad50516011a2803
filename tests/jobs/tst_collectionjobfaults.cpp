// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The collection jobs against broken servers and networks (jobfaultsuite.h).
#include "jobfaultsuite.h"

#include <QCoreApplication>
#include <QTest>

using namespace Qt::StringLiterals;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QuenorTest::JobFaultSuite suite({ u"collection delete"_s, u"home sets"_s, u"service discovery"_s,
        u"collections"_s, u"collections of several URLs"_s, u"collection modify"_s, u"principal search"_s,
        u"collection create"_s, u"free busy"_s });
    return QTest::qExec(&suite, argc, argv);
}
