// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The item jobs against broken servers and networks (jobfaultsuite.h).
#include "jobfaultsuite.h"

#include <QCoreApplication>
#include <QTest>

using namespace Qt::StringLiterals;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QuenorTest::JobFaultSuite suite({ u"items list"_s, u"items multiget"_s, u"item fetch"_s, u"item create"_s,
        u"item modify"_s, u"item delete"_s });
    return QTest::qExec(&suite, argc, argv);
}
