// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include "commands.h"

#include <QList>
#include <QString>

// The help texts: the overview of `quenor help` and the page of one command
// (`quenor help COMMAND`, `quenor COMMAND --help`) with every option.
namespace Help {

void printOverview(const QList<Command> &commands, const QList<CommandOption> &common);
void printCommand(const Command &command, const QList<CommandOption> &common);

// What an option does, for the help page; empty when it has no description.
QString describe(const QString &command, const CommandOption &option);

} // namespace Help
