// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Lists the calendars of a CalDAV account and the events in each.
//
//   QUENOR_PASSWORD=... listcalendars http://127.0.0.1:5232/ alice

#include <Quenor/davcollectionsfetchjob.h>
#include <Quenor/davitemslistjob.h>
#include <Quenor/etagcache.h>

#include <QCoreApplication>
#include <QTextStream>

#include <memory>

using namespace Qt::StringLiterals;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        QTextStream(stderr) << "usage: listcalendars URL USER (password in QUENOR_PASSWORD)\n";
        return 1;
    }

    // Credentials travel as the URL's user information.
    QUrl url = QUrl::fromUserInput(QString::fromLocal8Bit(argv[1]));
    url.setUserName(QString::fromLocal8Bit(argv[2]));
    url.setPassword(qEnvironmentVariable("QUENOR_PASSWORD"));

    auto *discovery = new Quenor::DavCollectionsFetchJob(Quenor::DavUrl(url, Quenor::CalDav));
    QObject::connect(discovery, &OrvelJob::result, &app, [&app](OrvelJob *job) {
        auto *fetch = static_cast<Quenor::DavCollectionsFetchJob *>(job);
        QTextStream out(stdout);
        if (fetch->error()) {
            QTextStream(stderr) << fetch->errorText() << '\n';
            app.exit(2);
            return;
        }
        const QList<Quenor::DavCollection> calendars = fetch->collections();
        auto pending = std::make_shared<qsizetype>(calendars.size());
        if (*pending == 0)
            app.exit(0);
        for (const Quenor::DavCollection &calendar : calendars) {
            // The cache holds what the application already has; empty here,
            // so every item counts as new.
            auto cache = std::make_shared<Quenor::EtagCache>();
            auto *list = new Quenor::DavItemsListJob(calendar.url(), cache);
            const QString name = calendar.displayName();
            QObject::connect(list, &OrvelJob::result, &app, [&app, name, pending](OrvelJob *job) {
                auto *listing = static_cast<Quenor::DavItemsListJob *>(job);
                QTextStream out(stdout);
                out << name << ": " << listing->items().size() << " items\n";
                for (const Quenor::DavItem &item : listing->items())
                    out << "  " << item.url().toDisplayString() << "  " << item.etag() << '\n';
                if (--*pending == 0)
                    app.exit(0);
            });
            list->start();
        }
    });
    // Start once the event loop runs; jobs delete themselves after their result.
    QMetaObject::invokeMethod(discovery, &OrvelJob::start, Qt::QueuedConnection);
    return app.exec();
}
