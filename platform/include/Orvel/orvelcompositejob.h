// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Orvel/orveljob.h>

#include <QList>

class OrvelCompositeJobPrivate;

/*
 * A job made of sub-jobs. addSubjob() routes the sub-job's result to
 * slotResult(); the default slotResult() adopts the first error and removes
 * the sub-job. Subclasses override slotResult() to collect results and call
 * emitResult() once hasSubjobs() turns false. Killing a composite kills its
 * sub-jobs.
 */
class ORVEL_EXPORT OrvelCompositeJob : public OrvelJob
{
    Q_OBJECT
public:
    explicit OrvelCompositeJob(QObject *parent = nullptr);
    ~OrvelCompositeJob() override;

    bool hasSubjobs() const;
    QList<OrvelJob *> subjobs() const;

protected:
    bool doKill() override;

protected Q_SLOTS:
    virtual bool addSubjob(OrvelJob *job);
    virtual bool removeSubjob(OrvelJob *job);
    virtual void slotResult(OrvelJob *job);
    virtual void slotInfoMessage(OrvelJob *job, const QString &message);

private:
    std::unique_ptr<OrvelCompositeJobPrivate> const d;
};
