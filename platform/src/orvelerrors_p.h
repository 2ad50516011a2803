// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QNetworkReply>
#include <QString>

#include <utility>

namespace OrvelIO {

// The transfer error for an HTTP error status (400 and above) of a GET, PUT
// or DELETE.
int errorForStatus(int status);

// Whether a reply error means that no usable answer arrived, whatever status
// the reply may carry (a body cut short, a broken connection).
bool isTransportError(QNetworkReply::NetworkError error);

// The transfer error for a transport-level reply error; WorkerDefined when
// none fits (the text is then a sentence of its own, see errorSentence).
int errorForTransport(QNetworkReply::NetworkError error);

// What the server said about a failed request, for an error text: the
// status and reason phrase ("403 Forbidden"), followed for a text/plain or
// text/html body by ": " and the first line of its text (tags stripped, at
// most 200 characters). Control characters never get through.
QString serverReason(
    int status, const QByteArray &reasonPhrase, const QByteArray &contentType, const QByteArray &body);

// An error text is a subject (host or URL), optionally followed by "\n" and a
// detail; these join and split it.
QString withDetail(const QString &subject, const QString &detail);
std::pair<QString, QString> splitDetail(const QString &text);

} // namespace OrvelIO
