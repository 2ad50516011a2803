// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

// The tool's exit statuses, documented in the README.
enum ExitCode {
    ExitOk = 0,
    ExitUsage = 1, // bad command line
    ExitFailure = 2, // the server or the transfer failed
    ExitConflict = 3, // precondition failed (412): the server's copy differs
};
