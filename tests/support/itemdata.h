// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>

namespace QuenorTest {

// A small iCalendar object with one event, as servers accept it.
inline QByteArray icsEvent(const QByteArray &uid, const QByteArray &summary)
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quenor//tests//EN\r\nBEGIN:VEVENT\r\nUID:" + uid
        + "\r\nDTSTAMP:20250101T090000Z\r\nDTSTART:20250110T090000Z\r\nDTEND:20250110T100000Z\r\nSUMMARY:"
        + summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A small vCard 3.0.
inline QByteArray contact(const QByteArray &uid, const QByteArray &name)
{
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nN:" + name
        + ";;;;\r\nEND:VCARD\r\n";
}

} // namespace QuenorTest
