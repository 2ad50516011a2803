// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "multistatusbodies.h"

#include <QCryptographicHash>

using namespace Qt::StringLiterals;

namespace QuenorBench {

namespace {

// A stable UUID-shaped name for item `index`.
QByteArray uidFor(int index)
{
    const QByteArray hex
        = QCryptographicHash::hash(QByteArray::number(index), QCryptographicHash::Md5).toHex();
    return hex.left(8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) + '-'
        + hex.mid(20);
}

QByteArray etagFor(int index)
{
    return '"'
        + QCryptographicHash::hash(QByteArray("etag" + QByteArray::number(index)), QCryptographicHash::Sha1)
              .toHex()
              .left(32)
        + '"';
}

// About 600 bytes of iCalendar, like a typical meeting with a description.
QByteArray eventFor(int index)
{
    const QByteArray uid = uidFor(index);
    const QByteArray day = QByteArray::number(20260101 + index % 28);
    QByteArray event = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quenor//Bench//EN\r\nBEGIN:VEVENT\r\n"
                       "UID:"
        + uid
        + "\r\n"
          "DTSTAMP:20251201T120000Z\r\n"
          "DTSTART:"
        + day
        + "T090000Z\r\n"
          "DTEND:"
        + day
        + "T100000Z\r\n"
          "SUMMARY:Planning meeting number "
        + QByteArray::number(index)
        + "\r\n"
          "LOCATION:Room 4.12\\, second floor\r\n"
          "ORGANIZER;CN=Alice Example:mailto:alice@example.org\r\n"
          "ATTENDEE;CN=Bob Example;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"
          "DESCRIPTION:";
    const QByteArray tail = "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    // Pad the description so every event is 600 bytes.
    const QByteArray filler = "Agenda: review of last quarter\\, open points and next steps. ";
    while (event.size() + tail.size() < 600) {
        event += filler.left(600 - tail.size() - event.size());
    }
    return event + tail;
}

const QByteArray header = "<?xml version='1.0' encoding='utf-8'?>\n"
                          "<multistatus xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">";
const QByteArray footer = "</multistatus>\n";

} // namespace

QString collectionPath()
{
    return u"/dav/calendars/alice/personal/"_s;
}

QStringList itemPaths(int count)
{
    QStringList paths;
    paths.reserve(count);
    for (int i = 0; i < count; ++i) {
        paths.append(collectionPath() + QString::fromLatin1(uidFor(i)) + u".ics"_s);
    }
    return paths;
}

QByteArray listingBody(int count)
{
    const QByteArray collection = collectionPath().toUtf8();
    QByteArray body = header;
    body.reserve(count * 260 + 200);
    for (int i = 0; i < count; ++i) {
        body += "<response><href>" + collection + uidFor(i) + ".ics</href><propstat><prop><getetag>"
            + etagFor(i)
            + "</getetag><resourcetype/></prop><status>HTTP/1.1 200 OK</status></propstat></response>";
    }
    return body + footer;
}

QByteArray multigetBody(int count)
{
    const QByteArray collection = collectionPath().toUtf8();
    QByteArray body = header;
    body.reserve(count * 900 + 200);
    for (int i = 0; i < count; ++i) {
        body += "<response><href>" + collection + uidFor(i) + ".ics</href><propstat><prop><getetag>"
            + etagFor(i) + "</getetag><C:calendar-data>" + eventFor(i)
            + "</C:calendar-data></prop><status>HTTP/1.1 200 OK</status></propstat></response>";
    }
    return body + footer;
}

QByteArray syncBody(int count)
{
    QByteArray body = multigetBody(count);
    body.chop(footer.size());
    return body + "<sync-token>http://example.org/ns/sync/" + QByteArray::number(count) + "</sync-token>"
        + footer;
}

QByteArray collectionsBody(int count)
{
    QByteArray body = "<?xml version='1.0' encoding='utf-8'?>\n"
                      "<multistatus xmlns=\"DAV:\" xmlns:G=\"http://groupdav.org/\" "
                      "xmlns:CS=\"http://calendarserver.org/ns/\">";
    body.reserve(count * 420 + 200);
    for (int i = 0; i < count; ++i) {
        const QByteArray uid = uidFor(i);
        body += "<response><href>/dav/groups/" + uid + "/</href><propstat><prop><displayname>Calendar "
            + QByteArray::number(i)
            + "</displayname><resourcetype><collection/><G:vevent-collection/>"
              "</resourcetype><CS:getctag>"
            + etagFor(i)
            + "</CS:getctag></prop><status>HTTP/1.1 200 OK</status>"
              "</propstat></response>";
    }
    return body + footer;
}

QByteArray answerBody(const QString &op, int count)
{
    if (op == "list"_L1) {
        return listingBody(count);
    }
    if (op == "sync"_L1) {
        return syncBody(count);
    }
    if (op == "discover"_L1) {
        return collectionsBody(count);
    }
    return multigetBody(count);
}

QByteArray emptyMultistatus()
{
    return header + footer;
}

QByteArray multigetRequest(int count)
{
    const QByteArray collection = collectionPath().toUtf8();
    QByteArray body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                      "<D:prop><D:getetag/><C:calendar-data/></D:prop>";
    for (int i = 0; i < count; ++i) {
        body += "<D:href>" + collection + uidFor(i) + ".ics</D:href>";
    }
    return body + "</C:calendar-multiget>\n";
}

} // namespace QuenorBench
