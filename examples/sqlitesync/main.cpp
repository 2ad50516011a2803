// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Keeps every calendar and address book of an account in one SQLite file,
// both ways: what changed on the server comes down, rows changed, added or
// deleted in the file (by any program, with plain SQL) go up.
//
//   QUENOR_PASSWORD=... quenor-sqlite-sync http://127.0.0.1:5232/ cal.db --user alice
//   sqlite3 cal.db "SELECT href, etag, length(data) FROM items"
//
// The sync itself is the library's AccountSyncJob; this program only brings
// the two stores it works with (sqliteitemstore.h, sqlitestatestore.h).

#include "database.h"
#include "sqliteitemstore.h"
#include "sqlitestatestore.h"

#include <Quenor/accountsyncjob.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Exit statuses, as the quenor tool's.
enum Status { Synced = 0, UsageError = 1, Failed = 2, ConflictKept = 3 };

QString summary(const Quenor::CollectionSyncResult &r)
{
    return u"%1 new, %2 changed, %3 deleted here; %4 new, %5 changed, %6 deleted on the server"_s.arg(r.added)
        .arg(r.changed)
        .arg(r.deleted)
        .arg(r.serverNew)
        .arg(r.serverChanged)
        .arg(r.serverDeleted);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"quenor-sqlite-sync"_s);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        u"Syncs the calendars and address books below URL with the SQLite file DATABASE."
        " The password is taken from QUENOR_PASSWORD."_s);
    parser.addHelpOption();
    parser.addOption({ u"user"_s, u"The user name."_s, u"NAME"_s });
    parser.addPositionalArgument(u"URL"_s, u"The server, or the user's principal."_s);
    parser.addPositionalArgument(u"DATABASE"_s, u"The SQLite file; made on the first run."_s);
    parser.process(app);
    const QStringList args = parser.positionalArguments();
    QTextStream out(stdout);
    QTextStream err(stderr);
    QUrl url(args.value(0));
    if (args.size() != 2 || !url.isValid() || (url.scheme() != "http"_L1 && url.scheme() != "https"_L1)) {
        err << "usage: quenor-sqlite-sync URL DATABASE [--user NAME] (see --help)\n";
        return UsageError;
    }
    // Credentials travel as the URL's user information; the library never
    // shows them (toDisplayString() drops them).
    if (parser.isSet(u"user"_s))
        url.setUserName(parser.value(u"user"_s));
    if (qEnvironmentVariableIsSet("QUENOR_PASSWORD"))
        url.setPassword(qEnvironmentVariable("QUENOR_PASSWORD"));

    Database db;
    QString error;
    if (!db.open(args.at(1), &error)) {
        err << args.at(1) << ": " << error << '\n';
        return Failed;
    }
    // The state must be loaded before the job starts; the stores outlive it.
    SqliteStateStore state(db);
    if (!state.load(&error)) {
        err << args.at(1) << ": " << error << '\n';
        return Failed;
    }
    SqliteItemStore store(db, state);

    // Jobs delete themselves after their result by default; this one is
    // owned here instead, so that it is gone before the stores it uses.
    auto job = std::make_unique<Quenor::AccountSyncJob>(
        url, QList<Quenor::Protocol> { Quenor::CalDav, Quenor::CardDav }, &store, &state);
    job->setAutoDelete(false);
    int status = Synced;
    // Every action the plan carried out is reported; only conflicts are
    // shown as they happen.
    QObject::connect(job.get(), &Quenor::AccountSyncJob::conflictKept, &app,
        [&out](const QString &, const Quenor::SyncItemOutcome &outcome) {
            out << "conflict: " << pathOf(outcome.action.href) << " changed on both sides; "
                << (outcome.action.resolution == Quenor::ConflictPolicy::ServerWins ? "the database's version"
                                                                                    : "the server's version")
                << " is kept in " << outcome.conflictCopy << '\n';
        });
    QObject::connect(job.get(), &Quenor::AccountSyncJob::collectionFinished, &app,
        [&out, &err, &status](const Quenor::CollectionSyncResult &result) {
            const QString name = result.location + u" ("_s + result.displayName + u')';
            if (result.removed) {
                out << name << ": gone on the server, " << result.deleted << " rows deleted\n";
            } else if (result.code != Quenor::CollectionSyncResult::Synced) {
                // The emptiness guards land here too: nothing was deleted.
                err << name << ": " << result.errorText << '\n';
                status = Failed;
                return;
            } else {
                out << name << ": " << summary(result) << '\n';
            }
            for (const Quenor::SyncItemOutcome &outcome : result.outcomes) {
                if (!outcome.succeeded()) {
                    err << "  " << pathOf(outcome.action.href) << " (row " << outcome.action.localId
                        << "): " << outcome.errorText << '\n';
                }
            }
            if (!result.complete())
                status = Failed;
            else if (result.conflicts > 0 && status == Synced)
                status = ConflictKept;
        });
    QObject::connect(job.get(), &OrvelJob::result, &app, [&app, &err, &status, &job] {
        for (const Quenor::AccountSyncProblem &problem : job->problems()) {
            err << problem.errorText << '\n';
            status = Failed;
        }
        if (job->error() != 0) {
            err << job->errorText() << '\n';
            status = Failed;
        }
        app.exit(status);
    });
    job->start();
    return app.exec();
}
