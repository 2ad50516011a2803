#include "davserverprocess.h"

#include "cyrussetup.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace QuenorTest {

namespace {
constexpr int StartTimeoutMs = 15000;
constexpr int StartAttempts = 3;

QString programOf(DavServerProcess::Kind kind)
{
    switch (kind) {
    case DavServerProcess::Radicale:
        return u"radicale"_s;
    case DavServerProcess::Xandikos:
        return u"xandikos"_s;
    case DavServerProcess::Cyrus:
        break;
    }
    return CyrusSetup::program();
}

// A port that was free a moment ago. Another process may take it before the
// server binds; start() then tries again with a fresh one.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        return 0;
    }
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// Whether process `pid` holds a socket listening on 127.0.0.1:`port`. Ports
// come from freePort(), so another test's server may hold ours by the time
// this one starts: probing the port would then talk to that server (and eat
// its canned answers).
bool listensOn(qint64 pid, quint16 port)
{
    QSet<QByteArray> inodes;
    const QDir fds(u"/proc/%1/fd"_s.arg(pid));
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        const QByteArray link = QFile::encodeName(fds.filePath(fd));
        char buffer[64];
        const ssize_t size = ::readlink(link.constData(), buffer, sizeof buffer);
        if (size > 9 && qstrncmp(buffer, "socket:[", 8) == 0)
            inodes.insert(QByteArray(buffer + 8, int(size) - 9));
    }
    if (inodes.isEmpty())
        return false;
    QFile table(u"/proc/net/tcp"_s);
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    table.readLine(); // header
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        if (fields.size() > 9 && fields.at(1) == local && fields.at(3) == "0A"
            && inodes.contains(fields.at(9)))
            return true;
    }
    return false;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    return file.write(content) == content.size();
}

// RFC 4791, 5.3.1
const QByteArray MkCalendarBody = R"(<?xml version="1.0" encoding="utf-8"?>
<C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">
 <D:set>
  <D:prop>
   <D:displayname>Calendar</D:displayname>
   <C:supported-calendar-component-set>
    <C:comp name="VEVENT"/>
    <C:comp name="VTODO"/>
   </C:supported-calendar-component-set>
  </D:prop>
 </D:set>
</C:mkcalendar>
)";

// RFC 5689, 3 (extended MKCOL) with the CardDAV resource type, RFC 6352, 5.2
const QByteArray MkAddressBookBody = R"(<?xml version="1.0" encoding="utf-8"?>
<D:mkcol xmlns:D="DAV:" xmlns:CR="urn:ietf:params:xml:ns:carddav">
 <D:set>
  <D:prop>
   <D:resourcetype><D:collection/><CR:addressbook/></D:resourcetype>
   <D:displayname>Contacts</D:displayname>
  </D:prop>
 </D:set>
</D:mkcol>
)";
} // namespace

class DavServerProcess::Private
{
public:
    explicit Private(Kind k) : kind(k) { }

    bool launch(QString *whyNot);
    bool waitUntilAnswering(QString *whyNot);
    bool seed(QString *whyNot);
    QString processOutput();

    Kind kind;
    quint16 port = 0;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QProcess> process;
};

bool DavServerProcess::Private::launch(QString *whyNot)
{
    process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setWorkingDirectory(dir->path());

    QStringList arguments;
    if (kind == Radicale) {
        const QString storage = dir->filePath(u"collections"_s);
        const QString users = dir->filePath(u"users"_s);
        const QString config = dir->filePath(u"config"_s);
        QDir().mkpath(storage);
        const QByteArray configText = "[server]\n"
                                      "hosts = 127.0.0.1:"
            + QByteArray::number(port)
            + "\n"
              "[auth]\n"
              "type = htpasswd\n"
              "htpasswd_filename = "
            + users.toUtf8()
            + "\n"
              "htpasswd_encryption = plain\n"
              "delay = 0\n"
              "[rights]\n"
              "type = owner_only\n"
              "[storage]\n"
              "filesystem_folder = "
            + storage.toUtf8()
            + "\n"
              "[web]\n"
              "type = none\n"
              "[logging]\n"
              "level = warning\n";
        if (!writeFile(users, "alice:secret\n") || !writeFile(config, configText)) {
            if (whyNot) {
                *whyNot = u"cannot write the Radicale configuration in "_s + dir->path();
            }
            return false;
        }
        arguments = { u"--config"_s, config };
    } else if (kind == Cyrus) {
        arguments = CyrusSetup::prepare(dir->path(), port, whyNot);
        if (arguments.isEmpty()) {
            return false;
        }
    } else {
        arguments = { u"-d"_s, dir->filePath(u"data"_s), u"-l"_s, u"127.0.0.1"_s, u"-p"_s,
            QString::number(port), u"--current-user-principal"_s, u"/alice/"_s, u"--defaults"_s };
    }

    if (kind == Cyrus) {
        // Its master signals its whole process group on the way out: in a
        // group of its own, that is its own services only, not other
        // servers or tests started beside it.
        process->setChildProcessModifier([] {
            ::setsid();
        });
    }
    process->start(programOf(kind), arguments);
    if (!process->waitForStarted(StartTimeoutMs)) {
        if (whyNot) {
            *whyNot = programOf(kind) + u" did not start: "_s + process->errorString();
        }
        return false;
    }
    return true;
}

bool DavServerProcess::Private::waitUntilAnswering(QString *whyNot)
{
    QUrl probe;
    probe.setScheme(u"http"_s);
    probe.setHost(u"127.0.0.1"_s);
    probe.setPort(port);
    probe.setPath(u"/"_s);

    QDeadlineTimer deadline(StartTimeoutMs);
    while (!deadline.hasExpired()) {
        if (process->state() == QProcess::NotRunning) {
            if (whyNot) {
                *whyNot = programOf(kind) + u" exited early: "_s + processOutput();
            }
            return false;
        }
        // Only a server that is ours is probed.
        if (listensOn(process->processId(), port)
            && rawRequest("OPTIONS", probe, QByteArray(), {}, 1000).status != 0) {
            return true;
        }
        // Not listening yet: let the server come up before the next probe.
        process->waitForFinished(100);
    }
    if (whyNot) {
        *whyNot = programOf(kind) + u" did not answer on port "_s + QString::number(port) + u": "_s
            + processOutput();
    }
    return false;
}

bool DavServerProcess::Private::seed(QString *whyNot)
{
    if (kind == Cyrus) {
        return CyrusSetup::provision(dir->path(), port, whyNot);
    }
    if (kind != Radicale) {
        return true; // --defaults made the calendar and the address book
    }
    const QList<QPair<QByteArray, QByteArray>> xml = { { "Content-Type", "application/xml; charset=utf-8" } };
    QUrl base;
    base.setScheme(u"http"_s);
    base.setHost(u"127.0.0.1"_s);
    base.setPort(port);
    base.setUserName(u"alice"_s);
    base.setPassword(u"secret"_s);

    base.setPath(u"/alice/calendar/"_s);
    const int calendar = rawRequest("MKCALENDAR", base, MkCalendarBody, xml).status;
    base.setPath(u"/alice/contacts/"_s);
    const int contacts = rawRequest("MKCOL", base, MkAddressBookBody, xml).status;
    if (calendar != 201 || contacts != 201) {
        if (whyNot) {
            *whyNot = u"seeding Radicale failed: MKCALENDAR %1, MKCOL %2"_s.arg(calendar).arg(contacts);
        }
        return false;
    }
    return true;
}

QString DavServerProcess::Private::processOutput()
{
    if (!process) {
        return QString();
    }
    return QString::fromLocal8Bit(process->readAll()).right(2000);
}

DavServerProcess::DavServerProcess(Kind kind) : d(std::make_unique<Private>(kind)) { }

DavServerProcess::~DavServerProcess()
{
    stop();
}

bool DavServerProcess::isInstalled(Kind kind)
{
    if (kind == Cyrus) {
        return CyrusSetup::isInstalled();
    }
    return !QStandardPaths::findExecutable(programOf(kind)).isEmpty();
}

bool DavServerProcess::start(QString *whyNot)
{
    if (d->process && d->process->state() == QProcess::Running) {
        return true;
    }
    if (!isInstalled(d->kind)) {
        if (whyNot) {
            *whyNot = programOf(d->kind) + u" is not installed"_s;
        }
        return false;
    }
    QString reason;
    for (int attempt = 0; attempt < StartAttempts; ++attempt) {
        stop();
        d->dir = std::make_unique<QTemporaryDir>();
        if (!d->dir->isValid()) {
            reason = u"cannot create a temporary folder"_s;
            continue;
        }
        d->port = freePort();
        if (d->port == 0) {
            reason = u"no free port on 127.0.0.1"_s;
            continue;
        }
        if (d->launch(&reason) && d->waitUntilAnswering(&reason)) {
            if (!d->seed(&reason)) {
                break;
            }
            return true;
        }
    }
    stop();
    if (whyNot) {
        *whyNot = reason;
    }
    return false;
}

void DavServerProcess::stop()
{
    if (d->process) {
        if (d->process->state() != QProcess::NotRunning) {
            d->process->terminate();
            if (!d->process->waitForFinished(5000)) {
                d->process->kill();
                d->process->waitForFinished(5000);
            }
        }
        d->process.reset();
    }
    d->dir.reset();
}

DavServerProcess::Kind DavServerProcess::kind() const
{
    return d->kind;
}

quint16 DavServerProcess::port() const
{
    return d->port;
}

QString DavServerProcess::user() const
{
    return u"alice"_s;
}

QString DavServerProcess::password() const
{
    return d->kind == Xandikos ? QString() : u"secret"_s;
}

QString DavServerProcess::storageDir() const
{
    return d->dir ? d->dir->path() : QString();
}

QUrl DavServerProcess::rootUrl(bool withCredentials) const
{
    QUrl root;
    root.setScheme(u"http"_s);
    root.setHost(u"127.0.0.1"_s);
    root.setPort(d->port);
    root.setPath(d->kind == Cyrus ? u"/dav/"_s : u"/"_s);
    if (withCredentials && !password().isEmpty()) {
        root.setUserName(user());
        root.setPassword(password());
    }
    return root;
}

QUrl DavServerProcess::calendarUrl() const
{
    switch (d->kind) {
    case Radicale:
        return url(u"/alice/calendar/"_s);
    case Xandikos:
        return url(u"/alice/calendars/calendar/"_s);
    case Cyrus:
        break;
    }
    return url(u"/dav/calendars/user/alice/Default/"_s);
}

QUrl DavServerProcess::addressBookUrl() const
{
    switch (d->kind) {
    case Radicale:
        return url(u"/alice/contacts/"_s);
    case Xandikos:
        return url(u"/alice/contacts/addressbook/"_s);
    case Cyrus:
        break;
    }
    return url(u"/dav/addressbooks/user/alice/Default/"_s);
}

QUrl DavServerProcess::url(const QString &path) const
{
    QUrl result = rootUrl(true);
    result.setPath(path);
    return result;
}

QByteArray RawResponse::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            return h.second;
        }
    }
    return QByteArray();
}

RawResponse rawRequest(const QByteArray &method, const QUrl &url, const QByteArray &body,
    const QList<QPair<QByteArray, QByteArray>> &headers, int timeoutMs)
{
    QNetworkAccessManager manager;
    // Test servers live on loopback; no proxy from the environment applies.
    manager.setProxy(QNetworkProxy::NoProxy);

    // The credentials travel as a Basic header only, never in the request line.
    QNetworkRequest request(url.adjusted(QUrl::RemoveUserInfo));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (!url.userName().isEmpty()) {
        const QByteArray pair
            = url.userName(QUrl::FullyDecoded).toUtf8() + ':' + url.password(QUrl::FullyDecoded).toUtf8();
        request.setRawHeader("Authorization", "Basic " + pair.toBase64());
    }
    for (const auto &h : headers) {
        request.setRawHeader(h.first, h.second);
    }

    QNetworkReply *reply = manager.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    if (!reply->isFinished()) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    timer.stop();

    RawResponse response;
    if (!timedOut) {
        response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        response.body = reply->readAll();
        for (const auto &pair : reply->rawHeaderPairs()) {
            response.headers.append({ pair.first, pair.second });
        }
    }
    delete reply;
    return response;
}

} // namespace QuenorTest
