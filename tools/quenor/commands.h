// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include "arguments.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

class Session;

// One subcommand: its options beyond the common ones, its positional
// arguments and the function that runs it.
struct Command
{
    QString name;
    QString synopsis; // arguments and options, for the help text
    QString summary;
    QList<CommandOption> options;
    int minArguments = 0;
    int maxArguments = 0; // -1: no limit
    int (*run)(Session &session, const Arguments &args) = nullptr;
};

Command discoverCommand();
Command listCommand();
Command getCommand();
Command fetchCommand();
Command putCommand();
Command deleteCommand();
Command rmcolCommand();
Command setCommand();
Command mkcolCommand();
Command freebusyCommand();
Command principalsCommand();
Command syncCommand();
Command accountsCommand();
Command statusCommand();

struct SyncOptions;
// quenor sync --all (cmd_syncall.cpp).
int syncAllAccounts(Session &session, const Arguments &args, const SyncOptions &options);
// quenor sync --watch, of one folder or with --all (cmd_syncwatch.cpp).
int watchSync(Session &session, const Arguments &args, const SyncOptions &options);

// What quenor sync URL DIR (or -a NAME) syncs: the URL with the credentials,
// the folder and the collections chosen. Nothing after a usage error.
struct SyncTarget
{
    QUrl url;
    QString dir;
    QStringList collections;
};
std::optional<SyncTarget> syncTarget(Session &session, const Arguments &args, const SyncOptions &options);
