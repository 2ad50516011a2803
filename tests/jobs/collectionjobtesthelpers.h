// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

// Small helpers shared by the collection job tests.

#include <Orvel/orveljob.h>

#include <QDomDocument>
#include <QFile>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

namespace CollectionJobTests {

// A DAV: multistatus around `responses`.
inline QByteArray multistatus(const QByteArray &responses)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\""
           " xmlns:card=\"urn:ietf:params:xml:ns:carddav\" xmlns:cs=\"http://calendarserver.org/ns/\""
           " xmlns:ical=\"http://apple.com/ns/ical/\">"
        + responses + "</d:multistatus>";
}

// One response with one propstat.
inline QByteArray response(
    const QByteArray &href, const QByteArray &props, const QByteArray &status = "HTTP/1.1 200 OK")
{
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props + "</d:prop><d:status>"
        + status + "</d:status></d:propstat></d:response>";
}

inline QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(QUENOR_TEST_DATA_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("missing fixture %s", qPrintable(name));
        return QByteArray();
    }
    return file.readAll();
}

// The request body parsed with namespace processing.
inline QDomDocument parseBody(const QByteArray &body)
{
    QDomDocument document;
    document.setContent(body, true);
    return document;
}

// "namespace|name" of each child element, in order.
inline QStringList childNames(const QDomElement &parent)
{
    QStringList names;
    for (QDomElement child = parent.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        names << child.namespaceURI() + u'|' + child.localName();
    }
    return names;
}

// Starts `job` (not auto-deleted, so its accessors stay readable) and waits
// for its result; the spy counts how often result() came.
inline bool runJob(OrvelJob *job, QSignalSpy &spy, int timeoutMs = 15000)
{
    job->setAutoDelete(false);
    job->start();
    return QTest::qWaitFor(
        [&] {
            return spy.count() > 0;
        },
        timeoutMs);
}

} // namespace CollectionJobTests
