// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "cyrussetup.h"

#include "davserverprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QThread>
#include <QUrl>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace QuenorTest::CyrusSetup {

namespace {

const QString Master = u"/usr/sbin/cyrmaster"_s;
const QString ServiceDir = u"/usr/lib/cyrus/bin"_s;
const QString SaslPasswd = u"/usr/sbin/saslpasswd2"_s;
// The SASL realm: saslpasswd2 files users under it, and Cyrus asks for
// user@servername.
const QByteArray Realm = "quenor-test";
const QByteArray AdminPassword = "adminsecret";

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

bool addSaslUser(const QString &db, const QByteArray &user, const QByteArray &password, QString *whyNot)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // -p: the password on standard input, never on the command line.
    process.start(SaslPasswd,
        { u"-f"_s, db, u"-u"_s, QString::fromLatin1(Realm), u"-p"_s, u"-c"_s, QString::fromLatin1(user) });
    process.write(password + '\n');
    process.closeWriteChannel();
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        *whyNot = u"saslpasswd2 failed: "_s + QString::fromLocal8Bit(process.readAll());
        return false;
    }
    return true;
}

// The server refuses to run as root and drops to its own user: the folder
// must be its own, and reachable for it.
bool handOver(const QString &dir, QString *whyNot)
{
    if (::geteuid() != 0) {
        return true;
    }
    const passwd *cyrus = ::getpwnam("cyrus");
    if (!cyrus) {
        *whyNot = u"no cyrus user"_s;
        return false;
    }
    for (QFileInfo parent(QFileInfo(dir).absolutePath()); !parent.isRoot();
         parent = QFileInfo(parent.absolutePath())) {
        struct stat status;
        if (::stat(QFile::encodeName(parent.absoluteFilePath()).constData(), &status) != 0
            || !(status.st_mode & S_IXOTH)) {
            *whyNot = u"the cyrus user cannot reach "_s + dir + u" (set TMPDIR elsewhere)"_s;
            return false;
        }
    }
    QStringList paths { dir };
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        paths.append(it.next());
    }
    for (const QString &path : std::as_const(paths)) {
        if (::chown(QFile::encodeName(path).constData(), cyrus->pw_uid, cyrus->pw_gid) != 0) {
            *whyNot = u"cannot hand "_s + path + u" to the cyrus user"_s;
            return false;
        }
    }
    return true;
}

// One IMAP command and its tagged answer (RFC 9051, 2.2.2).
bool imapCommand(QLocalSocket &socket, const QByteArray &tag, const QByteArray &command, QString *whyNot)
{
    socket.write(tag + ' ' + command + "\r\n");
    QDeadlineTimer deadline(10000);
    QByteArray line;
    while (!deadline.hasExpired()) {
        while (socket.canReadLine()) {
            line = socket.readLine();
            if (line.startsWith(QByteArray(tag + " OK"))) {
                return true;
            }
            if (line.startsWith(QByteArray(tag + ' '))) {
                *whyNot = u"IMAP "_s + QString::fromLatin1(command.left(command.indexOf(' '))) + u": "_s
                    + QString::fromUtf8(line.trimmed());
                return false;
            }
        }
        if (!socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())))) {
            break;
        }
    }
    *whyNot = u"no IMAP answer to "_s + QString::fromLatin1(tag);
    return false;
}

} // namespace

bool isInstalled()
{
    return QFileInfo::exists(Master) && QFileInfo::exists(ServiceDir + u"/httpd"_s)
        && QFileInfo::exists(ServiceDir + u"/imapd"_s) && QFileInfo::exists(SaslPasswd)
        && (::geteuid() != 0 || ::getpwnam("cyrus") != nullptr);
}

QString program()
{
    return Master;
}

QStringList prepare(const QString &dir, quint16 port, QString *whyNot)
{
    const QDir root(dir);
    for (const char *sub : { "conf/db", "conf/socket", "conf/proc", "conf/lock", "spool", "run" }) {
        if (!root.mkpath(QString::fromLatin1(sub))) {
            *whyNot = u"cannot create the Cyrus folders in "_s + dir;
            return {};
        }
    }
    const QByteArray base = QFile::encodeName(root.absolutePath());
    const QByteArray config = base + "/imapd.conf";
    QByteArray user = "cyrus";
    if (::geteuid() != 0) {
        // Not root: the server runs as whoever starts it.
        const passwd *self = ::getpwuid(::geteuid());
        user = self ? QByteArray(self->pw_name) : QByteArray();
    }
    const QByteArray imapdConf = "configdirectory: " + base
        + "/conf\n"
          "partition-default: "
        + base
        + "/spool\n"
          "defaultpartition: default\n"
          "servername: "
        + Realm
        + "\n"
          "cyrus_user: "
        + user
        + "\n"
          "admins: admin\n"
          // Plain http on loopback, Basic only: what the tests look at.
          "allowplaintext: yes\n"
          "sasl_pwcheck_method: auxprop\n"
          "sasl_auxprop_plugin: sasldb\n"
          "sasl_sasldb_path: "
        + base
        + "/sasldb2\n"
          "sasl_mech_list: PLAIN\n"
          "httpmodules: caldav carddav\n"
          "unixhierarchysep: yes\n"
          "lmtpsocket: "
        + base
        + "/conf/socket/lmtp\n"
          "idlesocket: "
        + base
        + "/conf/socket/idle\n"
          "notifysocket: "
        + base + "/conf/socket/notify\n";
    // The master passes no -C on to its services: each command names it.
    const QByteArray cyrusConf = "START {\n"
                                 "  recover cmd=\"ctl_cyrusdb -C "
        + config
        + " -r\"\n"
          "}\n"
          "SERVICES {\n"
          "  http cmd=\"httpd -C "
        + config + "\" listen=\"127.0.0.1:" + QByteArray::number(port)
        + "\" prefork=0\n"
          "  imap cmd=\"imapd -C "
        + config + "\" listen=\"" + base
        + "/conf/socket/imap\" prefork=0\n"
          "}\n"
          "EVENTS {\n"
          "}\n"
          "DAEMON {\n"
          "}\n";
    const QString db = root.filePath(u"sasldb2"_s);
    if (!writeFile(QString::fromUtf8(config), imapdConf)
        || !writeFile(root.filePath(u"cyrus.conf"_s), cyrusConf)
        || !addSaslUser(db, "alice", "secret", whyNot) || !addSaslUser(db, "admin", AdminPassword, whyNot)
        || !handOver(dir, whyNot)) {
        if (whyNot->isEmpty()) {
            *whyNot = u"cannot write the Cyrus configuration in "_s + dir;
        }
        return {};
    }
    // -D: stays in the foreground with its output, for QProcess.
    return { u"-C"_s, QString::fromUtf8(config), u"-M"_s, root.filePath(u"cyrus.conf"_s), u"-p"_s,
        root.filePath(u"run/master.pid"_s), u"-D"_s };
}

bool provision(const QString &dir, quint16 port, QString *whyNot)
{
    QLocalSocket socket;
    const QString path = QDir(dir).filePath(u"conf/socket/imap"_s);
    QDeadlineTimer deadline(10000);
    // The socket may come up a moment after the HTTP one.
    while (true) {
        socket.connectToServer(path);
        if (socket.waitForConnected(1000)) {
            break;
        }
        if (deadline.hasExpired()) {
            *whyNot = u"Cyrus IMAP socket: "_s + socket.errorString();
            return false;
        }
        QThread::msleep(50);
    }
    if (!socket.waitForReadyRead(10000) || !socket.readLine().startsWith("* OK")) {
        *whyNot = u"no IMAP greeting from Cyrus"_s;
        return false;
    }
    if (!imapCommand(socket, "a1", "LOGIN admin " + AdminPassword, whyNot)
        || !imapCommand(socket, "a2", "CREATE user/alice", whyNot)) {
        return false;
    }
    imapCommand(socket, "a3", "LOGOUT", whyNot);
    socket.disconnectFromServer();

    QUrl url;
    url.setScheme(u"http"_s);
    url.setHost(u"127.0.0.1"_s);
    url.setPort(port);
    url.setUserName(u"alice"_s);
    url.setPassword(u"secret"_s);
    const QList<QPair<QByteArray, QByteArray>> headers
        = { { "Content-Type", "application/xml; charset=utf-8" }, { "Depth", "1" } };
    const QByteArray body = R"(<?xml version="1.0" encoding="utf-8"?>
<D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/></D:prop></D:propfind>
)";
    for (const QString &home : { u"/dav/calendars/user/alice/"_s, u"/dav/addressbooks/user/alice/"_s }) {
        url.setPath(home);
        const RawResponse answer = rawRequest("PROPFIND", url, body, headers);
        if (answer.status != 207 || !answer.body.contains("Default/")) {
            *whyNot
                = u"Cyrus made no Default collection in "_s + home + u": "_s + QString::number(answer.status);
            return false;
        }
    }
    return true;
}

} // namespace QuenorTest::CyrusSetup
