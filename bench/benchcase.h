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
 */
QJsonObject runCase(const QString &kind, int count, const QUrl &server);

} // namespace QuenorBench
