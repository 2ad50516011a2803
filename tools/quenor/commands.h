// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include "arguments.h"

#include <QList>
#include <QString>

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
