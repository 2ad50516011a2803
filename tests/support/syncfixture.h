// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include "davserverprocess.h"
#include "toolrunner.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

class QProcess;

namespace QuenorTest {

// A real DAV server and the fault proxy in front of it, which the tool
// talks to (tests/support/faultproxy.py).
struct ProxiedServer
{
    std::unique_ptr<DavServerProcess> dav;
    std::unique_ptr<QProcess> proxy;
    quint16 proxyPort = 0;
    QString rules; // the proxy's rules file; it logs to rules + ".log"

    ~ProxiedServer();
    bool radicale() const { return dav->kind() == DavServerProcess::Radicale; }
    QString log() const { return rules + QStringLiteral(".log"); }
    // The URL synced: the server's root (Xandikos: the principal, as it
    // knows no user), through the proxy.
    QString syncUrl() const;
    // Where new collections go.
    QString home(bool book) const;
    bool setRules(const QByteArray &json) const;
    // Answers kept by "await" rules now; release() lets them all go on.
    int held() const;
    void release() const;
    // Waits until `count` answers are kept; false after `timeoutMs`.
    bool waitHeld(int count = 1, int timeoutMs = 20000) const;
    // Waits until the proxy is through with every request it was handed.
    bool settle(int timeoutMs = 10000) const;
};

// A test's collection on the server and its mirror folder.
struct SyncMirror
{
    ProxiedServer *server = nullptr;
    QUrl collection; // on the server itself, with credentials
    QString folderName;
    QString dir;
    bool book = false;
    QString why; // why setting it up failed

    QString ext() const { return book ? QStringLiteral(".vcf") : QStringLiteral(".ics"); }
    QString folder() const { return dir + u'/' + folderName; }
    QString file(const QString &name) const { return folder() + u'/' + name; }
    // The item's path on the server, as the proxy logs it.
    QString path(const QString &name) const;
    QUrl item(const QString &name) const;
    QString protocol() const { return book ? QStringLiteral("carddav") : QStringLiteral("caldav"); }
};

// A request as the proxy logged it.
struct LoggedRequest
{
    QString method;
    QString path;
    int status = 0;
    QString ifMatch;
    QString ifNoneMatch;
};

// Both servers, their proxies, and the collections the running test made.
class SyncFixture
{
public:
    explicit SyncFixture(const QString &workDir);
    ~SyncFixture();

    // Starts both servers (those installed); false in CI when one is missing.
    bool start(QString *why);
    // The row's server, or null when it is not installed.
    ProxiedServer *server(DavServerProcess::Kind kind);
    // Removes the running test's collections and clears the proxies' rules;
    // the writes the test's runs sent without a precondition.
    QStringList cleanup();

    // A new collection holding `items` (UIDs, each as UID + ext) and a
    // mirror of it made by a first sync with `firstArgs`.
    bool prepare(ProxiedServer *server, const QString &name, bool book, const QStringList &items,
        SyncMirror *m, const QStringList &firstArgs = {});

    QStringList syncArgs(const SyncMirror &m, const QStringList &extra) const;
    // One run over the mirror; the proxy's log then holds its requests only.
    ToolResult sync(const SyncMirror &m, const QStringList &extra = {}, const QProcessEnvironment &env = {});
    // The same, left running.
    std::unique_ptr<QProcess> startSync(
        const SyncMirror &m, const QStringList &extra = {}, const QProcessEnvironment &env = {});
    ToolResult finishSync(const SyncMirror &m, QProcess &process);

private:
    QString m_work;
    ProxiedServer m_radicale;
    ProxiedServer m_xandikos;
    QList<QUrl> m_made;
    QStringList m_unconditional;
    int m_serial = 0;
};

QByteArray item(bool book, const QByteArray &uid, const QByteArray &text);
// How `text` shows in an item made by item().
QByteArray marker(bool book, const QByteArray &text);
// The SUMMARY (FN for a vCard) and UID of an item's body.
QByteArray textOf(const QByteArray &body);
QByteArray uidOf(const QByteArray &body);

// The items of a collection by name, with their etags.
QMap<QString, QString> etags(const QUrl &collection);
// Everything the server holds of a collection: names -> etag + body.
QMap<QString, QByteArray> serverState(const SyncMirror &m);
// name -> body, without etags.
QMap<QString, QByteArray> serverBodies(const SyncMirror &m);
QByteArray serverBody(const SyncMirror &m, const QString &name);
int serverPut(const SyncMirror &m, const QString &name, const QByteArray &body);
int serverDelete(const SyncMirror &m, const QString &name);

// The files of a folder that are not hidden, the vdir metadata aside.
QStringList itemFiles(const QString &folder);
// name -> content of the mirror's item files.
QMap<QString, QByteArray> mirrorBodies(const SyncMirror &m);
QStringList conflictCopies(const SyncMirror &m);
QString conflictCopy(const SyncMirror &m, const QString &name);

QList<LoggedRequest> loggedRequests(const ProxiedServer &server);
// The logged requests that change something on the server.
QList<LoggedRequest> writes(const ProxiedServer &server);
QString describe(const QList<LoggedRequest> &requests);

} // namespace QuenorTest
