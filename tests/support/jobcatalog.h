// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include "scriptedserver.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>

class OrvelJob;

namespace QuenorTest {

/*
 * Every job of the library, ready to run against one server: for the tests
 * that put all jobs through the same ordeal (faults, credential hygiene,
 * lifetime).
 */
struct JobRecipe
{
    QString name;
    // The job for a server whose root is `base` (with user information); not
    // started. Paths below /dav/.
    std::function<OrvelJob *(const QUrl &base)> make;
    // The error number the job reports when its transfer fails.
    int transferFailure = 0;
    // Its error number when every answer has a success status but a body that
    // is no readable XML (0: the job succeeds, with nothing found).
    int unreadableAnswer = 0;
    // A well-formed answer to any request the job sends, leading to success.
    std::function<CannedResponse(const RecordedRequest &request)> goodAnswer;
    // What the job's accessors show after its result (URLs in display form,
    // names, data), read inside the result slot; for scanning it. Not the
    // URLs themselves, which carry the credentials by design.
    std::function<QStringList(OrvelJob *job)> texts;
};

QList<JobRecipe> allJobRecipes();
JobRecipe jobRecipe(const QString &name);

// The status a job expects on success for this request's method (207 for
// PROPFIND, REPORT and PROPPATCH, 201 for PUT, 200 otherwise).
int successStatusFor(const RecordedRequest &request);

} // namespace QuenorTest
