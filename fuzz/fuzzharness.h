// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include "scriptedserver.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <functional>

class OrvelJob;

/*
 * Shared ground of the fuzz targets: one QCoreApplication and one loopback
 * server for the whole run, so every input costs only its HTTP exchanges.
 *
 * The server answers every request with what the target makes of the input.
 * Requests that a job sends to any host but loopback (hrefs and Location
 * headers come from the input) go to an HTTP proxy on 127.0.0.1 that answers
 * 502, so nothing leaves the machine.
 */
namespace QuenorFuzz {

using Answer = std::function<QuenorTest::CannedResponse(const QuenorTest::RecordedRequest &request)>;

void initialize(int *argc, char ***argv);

// http://user:secret@127.0.0.1:PORT/path
QUrl serverUrl(const QString &path);

// Starts `job`, answers its requests with `answer` and spins the event loop
// until the job's result. Aborts (the fuzzer records the input) when the
// job emits no result in time, emits it twice, or sends more requests than
// any sane answer can justify.
void runJob(OrvelJob *job, const Answer &answer);

// A 207 multistatus answer with `body`.
QuenorTest::CannedResponse multistatus(const QByteArray &body);

// Header lines made from arbitrary bytes: one line per "\n", name before the
// first ':', reduced to what HTTP allows in a header name and value. Framing
// headers (Content-Length, Transfer-Encoding, Connection) are left out so
// every answer is complete.
QuenorTest::HeaderList headersFrom(const QByteArray &input);

} // namespace QuenorFuzz

#define QUENOR_FUZZ_INITIALIZE                                                                               \
    extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)                                             \
    {                                                                                                        \
        QuenorFuzz::initialize(argc, argv);                                                                  \
        return 0;                                                                                            \
    }
