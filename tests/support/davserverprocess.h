#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <memory>

namespace QuenorTest {

/*
 * A real DAV server (Radicale, Xandikos or Cyrus from Debian's packages) started on
 * 127.0.0.1 with a free port and a throwaway storage folder, stopped and
 * removed again by the destructor.
 *
 * Radicale: htpasswd auth with the plain user alice:secret, rights
 * owner_only; /alice/ is the principal and both home sets. start() creates
 * /alice/calendar/ (MKCALENDAR, VEVENT and VTODO) and /alice/contacts/
 * (extended MKCOL address book).
 * Xandikos: no authentication; --defaults makes /alice/calendars/calendar/
 * and /alice/contacts/addressbook/.
 * Cyrus (cyrmaster with its httpd, cyrus-caldav): its own configuration,
 * databases, spool and sasldb (alice:secret, Basic over plain http) in the
 * folder; only the HTTP service listens on 127.0.0.1, the IMAP service used
 * to create alice's mailbox on a Unix socket in the folder. Below /dav/:
 * /dav/principals/user/alice/, the home sets /dav/calendars/user/alice/ and
 * /dav/addressbooks/user/alice/, each with the "Default" collection Cyrus
 * makes on alice's first request (start() makes that request). Anonymous
 * requests get no 401 but DAV:unauthenticated. Run as root, the server
 * drops to the "cyrus" user, which then owns the folder.
 */
class DavServerProcess
{
public:
    enum Kind { Radicale, Xandikos, Cyrus };

    explicit DavServerProcess(Kind kind);
    ~DavServerProcess();

    // Whether the server's program is installed.
    static bool isInstalled(Kind kind);

    // Starts the server and waits until it answers; false with a reason on failure.
    bool start(QString *whyNot = nullptr);
    void stop();

    Kind kind() const;
    quint16 port() const;
    QString user() const; // "alice"
    QString password() const; // "secret" for Radicale and Cyrus, empty for Xandikos
    QString storageDir() const;

    // http://alice:secret@127.0.0.1:PORT/, the base of the DAV service (for
    // Cyrus /dav/; no user information for Xandikos unless withCredentials
    // and it has some; Xandikos ignores them).
    QUrl rootUrl(bool withCredentials = true) const;
    // The seeded calendar and address book, with credentials.
    QUrl calendarUrl() const;
    QUrl addressBookUrl() const;
    // A URL on this server for `path`, with credentials.
    QUrl url(const QString &path) const;

private:
    class Private;
    std::unique_ptr<Private> const d;
};

// A plain synchronous HTTP request for seeding and checking servers in tests
// (MKCALENDAR, MKCOL, PUT, GET, PROPFIND...). Returns the status, 0 on a
// transport failure; the body and headers of the answer when asked.
struct RawResponse
{
    int status = 0;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray header(const QByteArray &name) const;
};
RawResponse rawRequest(const QByteArray &method, const QUrl &url, const QByteArray &body = QByteArray(),
    const QList<QPair<QByteArray, QByteArray>> &headers = {}, int timeoutMs = 10000);

} // namespace QuenorTest
