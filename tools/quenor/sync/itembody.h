#pragma once

#include <QByteArray>
#include <QString>

/*
 * Whether an item's body is what its collection holds, before it replaces
 * anything on disk: a web server's login page, an error page or an empty
 * body taken for an event would overwrite the user's copy with junk.
 */
namespace ItemBody {

enum class Kind { Calendar, Contact, Either };

// Empty when `data` is one complete iCalendar object (Calendar) or vCard
// (Contact); otherwise why not, for the user.
QString problem(const QByteArray &data, Kind kind);

// What a file of this body is called: ".ics" or ".vcf".
QString extension(const QByteArray &data, Kind kind);

} // namespace ItemBody
