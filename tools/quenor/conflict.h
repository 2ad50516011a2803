// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/davitem.h>

class Session;

// After a 412: shows the server's copy (body on stdout, its etag on stderr,
// or one JSON document) and returns ExitConflict.
int reportConflict(Session &session, const QString &errorText, const Quenor::DavItem &serverCopy);
