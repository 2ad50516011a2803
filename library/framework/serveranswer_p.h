// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <Quenor/quenor_export.h>

#include <QByteArray>
#include <QString>

class QDomElement;

namespace OrvelIO {
class Job;
}

namespace Quenor {

// What a server said about a failed request, read from the body of its
// answer, for the error text.
struct ServerAnswer
{
    // The DAV preconditions or postconditions of a DAV:error body (RFC 4918,
    // 16), by element name ("valid-calendar-data"), joined by ", "; one that
    // names a resource has its href after it in parentheses.
    QString condition;
    // The server's own words: the DAV:responsedescription of a DAV:error
    // body, or the text of a plain-text answer or an error page; cleaned
    // with serverText().
    QString description;
};

// Reads `body` (labelled `contentType`, answered with HTTP `status`). An
// XML body other than DAV:error and a body that is no text give nothing;
// a first text line that only repeats the status is left out.
QUENOR_TESTS_EXPORT ServerAnswer readServerAnswer(
    const QByteArray &body, const QString &contentType, int status);

// readServerAnswer() of the failed answer to `request` (its error body and
// Content-Type); nothing without a request.
ServerAnswer saidIn(const OrvelIO::Job *request, int status);

// The conditions of a DAV:error element already parsed (as in a response
// of a multistatus), in the form of ServerAnswer::condition.
QUENOR_TESTS_EXPORT QString davErrorConditions(const QDomElement &error);

// `text` fit to quote in one line of an error text: control and format
// characters (C0, C1, DEL, bidirectional overrides) become spaces, runs of
// white space one space, and more than maxServerText characters end in "…".
QUENOR_TESTS_EXPORT QString serverText(const QString &text);
constexpr qsizetype maxServerText = 200;

} // namespace Quenor
