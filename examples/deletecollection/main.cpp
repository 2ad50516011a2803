// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Deletes one collection (a calendar or an address book) and says what
// happened:  quenor-deletecollection URL
// The URL carries the credentials as user information,
// e.g. http://alice:secret@127.0.0.1:5232/alice/calendar/
#include <Quenor/davcollectiondeletejob.h>

#include <QCoreApplication>
#include <QTextStream>
#include <QUrl>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 2) {
        QTextStream(stderr) << "usage: " << arguments.value(0) << " URL\n";
        return 2;
    }
    const Quenor::DavUrl url(QUrl(arguments.at(1), QUrl::StrictMode), Quenor::CalDav);
    if (!url.url().isValid()) {
        QTextStream(stderr) << "not a valid URL: " << url.toDisplayString() << '\n';
        return 2;
    }

    auto *job = new Quenor::DavCollectionDeleteJob(url);
    QObject::connect(job, &OrvelJob::result, &app, [&app, job, url] {
        // Only the display form: it has no credentials in it.
        if (job->error() == 0) {
            QTextStream(stdout) << "Deleted " << url.toDisplayString() << '\n';
            app.exit(0);
            return;
        }
        QTextStream(stdout) << "Could not delete " << url.toDisplayString() << '\n'
                            << job->errorText() << '\n'
                            << "HTTP status: " << job->latestResponseCode()
                            << (job->canRetryLater() ? ", worth trying again later" : "") << '\n';
        app.exit(1);
    });
    job->start();
    return app.exec();
}
