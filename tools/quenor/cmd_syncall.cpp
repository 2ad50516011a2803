// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
//
// quenor sync --all: every account of the config file in one process, a few
// side by side, one line per account and a total.

#include "collectionchoice.h"
#include "commands.h"
#include "config.h"
#include "exitcodes.h"
#include "output.h"
#include "requestlog.h"
#include "session.h"
#include "syncrun.h"
#include "texts.h"

#include <QEventLoop>
#include <QJsonArray>

#include <algorithm>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Accounts synced at once: each runs its own collections side by side, and
// the servers are usually different ones.
constexpr int maxParallel = 4;

// One account's way through the command. It ends up in one of three states, which the report loop
// tells apart in this order: skipped has a text, run is null because the session or URL could not
// be set up, or run holds a sync with an outcome.
struct AccountSync
{
    Account account;
    QString skipped; // why it is not synced
    // Held by pointer so that the Session keeps its address while the vector of entries grows; the
    // scrubber's list points to it.
    std::unique_ptr<Session> session;
    std::unique_ptr<SyncRun> run;
    // Stays ExitOk for a skipped account, so a skipped one does not affect the result of the
    // command.
    int exitCode = ExitOk;
};

// 0 best, then conflicts, failures, usage errors.
int severity(int code)
{
    // Ranks codes instead of comparing their numbers, which follow no order of badness. Whatever
    // is not listed, ExitUsage included, counts as worst.
    switch (code) {
    case ExitOk:
        return 0;
    case ExitConflict:
        return 1;
    case ExitFailure:
        return 2;
    default:
        return 3;
    }
}

} // namespace

// Works in three steps: check the config file and prepare an entry for each account, run the syncs
// with at most maxParallel at a time, then report in the order of the file. The exit code is the
// worst of all accounts.
int syncAllAccounts(Session &session, const Arguments &args, const SyncOptions &options)
{
    if (!args.positional().isEmpty() || session.account()) {
        Output::usageError(u"--all syncs every account of the config file: give no URL, DIR or --account"_s);
        return ExitUsage;
    }
    QList<Account> accounts;
    QString error;
    if (!Config::load(&accounts, &error)) {
        Output::usageError(error);
        return ExitUsage;
    }
    if (accounts.isEmpty()) {
        Output::usageError(u"no accounts in %1"_s.arg(Config::path()));
        return ExitUsage;
    }
    // The transfer layer presents one client certificate to every server of
    // the process: never one account's to another account's server.
    const qsizetype withCertificate = std::count_if(accounts.cbegin(), accounts.cend(), [](const Account &a) {
        // An account without a dir is skipped below, so its certificate does not count.
        return !a.certificate.isEmpty() && !a.dir.isEmpty();
    });
    // The size takes in every account of the file, also those that will be skipped: one with a
    // certificate next to one without a url is still refused.
    if (withCertificate > 0 && accounts.size() > 1) {
        Output::usageError(u"an account with a client certificate (cert) is synced on its own: "
                           "quenor sync -a NAME"_s);
        return ExitUsage;
    }

    // Credentials first, one account after the other (a prompt is asked in
    // turn); then the syncs side by side.
    std::vector<AccountSync> syncs;
    QList<Session *> sessions;
    for (const Account &account : std::as_const(accounts)) {
        AccountSync sync;
        sync.account = account;
        if (account.url.isEmpty() || account.dir.isEmpty()) {
            // The url is looked at first, so an account that lacks both is reported as "no url".
            sync.skipped = account.url.isEmpty() ? u"no url"_s : u"no dir"_s;
            syncs.push_back(std::move(sync));
            continue;
        }
        // A copy, so that the account name set for this session does not carry over to the
        // caller's arguments.
        Arguments own = args;
        own.set(u"--account"_s, { account.name });
        sync.session = std::make_unique<Session>();
        std::optional<QUrl> url;
        if (sync.session->configure(own))
            url = sync.session->url(account.url);
        // Empty when configure() failed as well as when the URL was refused. The entry stays in
        // the list without a run, and the other accounts go on.
        if (!url) {
            sync.exitCode = ExitUsage;
        } else {
            // As for a single sync, --collection on the command line wins over the account's own
            // list.
            QStringList wanted = options.collections;
            if (wanted.isEmpty())
                wanted = collectionList(account.collections);
            sync.run = std::make_unique<SyncRun>(*url, account.dir, options, wanted);
            sessions.append(sync.session.get());
        }
        syncs.push_back(std::move(sync));
    }
    // Each session put its own scrubber in place; every account's secrets go.
    Output::setScrubber([sessions](const QString &text) {
        QString scrubbed = text;
        for (const Session *each : sessions)
            scrubbed = each->scrub(scrubbed);
        return scrubbed;
    });

    // One count for the whole process: the requests and bytes in the JSON are the sum over all
    // accounts.
    RequestLog::startCounting();
    QEventLoop loop;
    size_t next = 0;
    int running = 0;
    // Fills the free places and is called again by each run that ends. With six accounts four
    // start at once, and the first to end lets the fifth begin. It is a std::function because the
    // lambda has to call itself by name.
    std::function<void()> startMore = [&] {
        while (running < maxParallel && next < syncs.size()) {
            // next moves on before start(), so a callback that comes at once cannot pick the same
            // entry again. The reference stays valid because syncs no longer grows.
            AccountSync &sync = syncs[next++];
            if (!sync.run)
                continue;
            // Counted before start(), since the callback that takes it off again may run inside
            // that call.
            ++running;
            sync.run->start([&] {
                // The place has to be free before startMore() looks for one.
                --running;
                startMore();
                // Only true once nothing runs and nothing waits, so an early finisher cannot end
                // the loop for the others.
                if (running == 0 && next >= syncs.size())
                    loop.quit();
            });
        }
    };
    startMore();
    // With nothing running, either no account could be started or every run has already ended; no
    // callback would be left to quit the loop.
    if (running > 0)
        loop.exec();

    int worst = ExitOk;
    int failedAccounts = 0;
    bool twoWay = false;
    // Gathers the reports of all accounts so that total() can add them up in one go.
    RunOutcome all;
    QJsonArray list;
    qsizetype width = 0;
    for (const AccountSync &sync : syncs)
        width = std::max(width, sync.account.name.size());
    QStringList lines;
    for (AccountSync &sync : syncs) {
        const QString name = sync.account.name;
        QJsonObject o;
        QString line = name.leftJustified(width) + u"  "_s;
        if (!sync.skipped.isEmpty()) {
            line += u"skipped: "_s + sync.skipped + u" in the config file"_s;
            o = { { u"skipped"_s, sync.skipped } };
        } else if (!sync.run) {
            line += u"not synced: see above"_s;
        } else {
            const RunOutcome &run = sync.run->outcome();
            reportMessages(run, name + u": "_s);
            // Replaces the initial ExitOk; from here on the entry carries the code of its own run.
            sync.exitCode = run.exitCode(options.dryRun);
            o = jsonOf(run, options.dryRun);
            // One two-way account is enough for the closing line to include the server's side.
            twoWay = twoWay || run.twoWay;
            all.reports.append(run.reports);
            // A run can be ok and yet not complete: then its counts are shown and marked, while a
            // failed run shows its error only.
            if (!run.ok)
                line += u"failed: "_s + run.error;
            else
                line += Texts::collections(run.reports.size()) + u": "_s + countsLine(run.total(), run.twoWay)
                    + (run.complete() ? QString() : u" (incomplete)"_s);
        }
        // An account that only had conflicts is not counted as failed, though it can still decide
        // the exit code.
        if (sync.exitCode == ExitFailure || sync.exitCode == ExitUsage)
            ++failedAccounts;
        // Strictly greater, so codes of equal rank keep the first one met. A conflict followed by
        // a failure gives ExitFailure, and a later success changes nothing.
        if (severity(sync.exitCode) > severity(worst))
            worst = sync.exitCode;
        o[u"account"_s] = name;
        o[u"dir"_s] = sync.account.dir;
        o[u"exitCode"_s] = sync.exitCode;
        list.append(o);
        lines.append(line);
    }
    const CollectionReport total = all.total();
    const QString accountsText = syncs.size() == 1 ? u"1 account"_s : u"%1 accounts"_s.arg(syncs.size());
    QString closing = accountsText + (failedAccounts > 0 ? u" (%1 failed)"_s.arg(failedAccounts) : QString())
        + u": "_s + countsLine(total, twoWay);
    if (session.json()) {
        Output::json({ { u"accounts"_s, list }, { u"failedAccounts"_s, failedAccounts },
            { u"new"_s, total.added }, { u"changed"_s, total.changed }, { u"deleted"_s, total.deleted },
            { u"skipped"_s, total.skipped }, { u"failed"_s, total.failed },
            { u"serverNew"_s, total.serverNew }, { u"serverChanged"_s, total.serverChanged },
            { u"serverDeleted"_s, total.serverDeleted }, { u"conflicts"_s, total.conflicts },
            { u"requests"_s, RequestLog::totals().requests },
            { u"bytesReceived"_s, double(RequestLog::totals().bytes) }, { u"exitCode"_s, worst } });
    } else {
        for (const QString &line : std::as_const(lines))
            Output::line(line);
        Output::line(closing);
    }
    return worst;
}
