// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QJsonObject>
#include <QString>
#include <QUrl>

namespace QuenorBench {

/*
 * One measured case, run in a process of its own so that its peak resident
 * set is its own. Kinds:
 *   list, fetch            DavItemsListJob / DavItemsFetchJob against the server
 *   wire-list, wire-fetch  the same requests through the transfer layer, no parsing
 *   dom-list, dom-fetch    a bare DOM parse of the answer, in memory
 *   stream-list, stream-fetch  the lower bound: one QXmlStreamReader pass, in memory
 * Returns wall and CPU time of the measured part, the peak and the resident
 * set before it, the item count and the answer's size.
 *
 * A warm case first makes one small request through the transfer layer to
 * the same server and measures from there: the network stack's threads,
 * buffers and connection exist already, so the peak over the resident set
 * before the job is what the job itself costs. The peak is started over
 * (VmHWM reset) after the warm-up.
 */
QJsonObject runCase(const QString &kind, int count, const QUrl &server, bool warm = false);

// The path of the request a warm case makes before it is measured.
QString warmUpPath();

} // namespace QuenorBench
