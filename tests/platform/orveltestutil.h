#pragma once

// Runs one transfer request to its end and keeps what its result carried.

#include <Orvel/orvelio.h>

#include <QPointer>
#include <QTest>

struct TransferOutcome
{
    int results = 0;
    int error = -1;
    QString errorText;
    QMap<QString, QString> metaData;
    QByteArray data;
    QByteArray errorBody;
    QUrl url;
    bool sentCredentials = false; // the last request sent carried an Authorization header
    bool deleted = false;

    QString meta(const QString &key) const { return metaData.value(key); }
};

// Waits for the result, then for the job's self-deletion, and a little
// longer to catch a second result.
inline TransferOutcome waitForOutcome(OrvelIO::SimpleJob *job, int timeoutMs = 10000)
{
    TransferOutcome outcome;
    QPointer<OrvelIO::SimpleJob> watch(job);
    QObject::connect(job, &OrvelJob::result, job, [&outcome](OrvelJob *finished) {
        ++outcome.results;
        auto *simple = qobject_cast<OrvelIO::SimpleJob *>(finished);
        outcome.error = finished->error();
        outcome.errorText = finished->errorText();
        outcome.metaData = simple->metaData();
        outcome.url = simple->url();
        outcome.errorBody = simple->errorBody();
        outcome.sentCredentials = simple->sentCredentials();
        if (auto *stored = qobject_cast<OrvelIO::StoredTransferJob *>(finished)) {
            outcome.data = stored->data();
        } else if (auto *dav = qobject_cast<OrvelIO::DavJob *>(finished)) {
            outcome.data = dav->responseData();
        }
    });
    if (!QTest::qWaitFor(
            [&] {
                return outcome.results > 0;
            },
            timeoutMs)) {
        if (watch) {
            QObject::disconnect(watch, nullptr, watch, nullptr);
            watch->kill();
        }
        return outcome;
    }
    outcome.deleted = QTest::qWaitFor(
        [&] {
            return watch.isNull();
        },
        5000);
    QTest::qWait(20);
    return outcome;
}
