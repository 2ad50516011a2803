// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QObject>
#include <QStringList>

namespace QuenorTest {

/*
 * Jobs of the catalogue (jobcatalog.h) against broken servers and networks:
 * refused and dropped connections, cut answers, silence, slow drips, huge or
 * hostile bodies, redirect loops. Each time the job must emit its result
 * exactly once, report the error it names for a failed transfer (or its
 * documented outcome for an unreadable answer) and delete itself.
 *
 * A test executable runs it for some of the jobs, so the families run side
 * by side.
 */
class JobFaultSuite : public QObject
{
    Q_OBJECT
public:
    explicit JobFaultSuite(const QStringList &jobs, QObject *parent = nullptr);

private Q_SLOTS:
    void initTestCase();
    void faults_data();
    void faults();

private:
    QStringList m_jobs;
};

} // namespace QuenorTest
