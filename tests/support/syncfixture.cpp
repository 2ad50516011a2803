// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "syncfixture.h"

#include "itemdata.h"
#include "testfiles.h"

#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;

namespace QuenorTest {

namespace {

// Runs Radicale and Xandikos, each behind a fault proxy, and gives tests a fresh collection with a
// local mirror to run the sync tool on. After start(), prepare() makes and fills the collection
// and does the first sync; sync(), or startSync() and finishSync() as a pair, then run the tool
// again, and cleanup() ends the test. The tool connects to the proxy's port, while the helpers
// that set up or inspect server content talk to the server directly, so proxy rules don't touch
// them. Each finished run is checked for writes sent without a precondition, which gather in
// m_unconditional until cleanup() returns them.
const QList<QPair<QByteArray, QByteArray>> xmlType = { { "Content-Type", "application/xml; charset=utf-8" } };

// Extended MKCOL needs both resource types: without addressbook the result would be a plain
// collection. Calendars need no such body because MKCALENDAR implies the type.
const QByteArray mkcolAddressBook = R"(<?xml version="1.0"?><d:mkcol xmlns:d="DAV:" )"
                                    R"(xmlns:c="urn:ietf:params:xml:ns:carddav"><d:set><d:prop>)"
                                    R"(<d:resourcetype><d:collection/><c:addressbook/></d:resourcetype>)"
                                    R"(</d:prop></d:set></d:mkcol>)";

QByteArray contentType(bool book)
{
    return book ? "text/vcard" : "text/calendar";
}

// Value of the first line with that property name, skipping parameters:
// "SUMMARY;LANGUAGE=en:Lunch" gives "Lunch". Folded continuation lines are not joined, and a
// missing property gives an empty array. The name goes into the pattern unescaped, so pass plain
// names only.
QByteArray property(const QByteArray &body, const QByteArray &name)
{
    const QRegularExpression line(
        u"(?:^|\\n)"_s + QString::fromLatin1(name) + u"(?:;[^:\\r\\n]*)?:([^\\r\\n]*)"_s);
    return line.match(QString::fromUtf8(body)).captured(1).toUtf8();
}

QUrl control(const ProxiedServer &server, const QString &what)
{
    return QUrl(u"http://127.0.0.1:%1/.faultproxy/%2"_s.arg(server.proxyPort).arg(what));
}

// Leaves server.dav set only when both the server and its proxy came up; the rest of the fixture
// takes a non-null dav to mean the pair is usable.
bool startServer(DavServerProcess::Kind kind, const QString &work, ProxiedServer &server)
{
    if (!DavServerProcess::isInstalled(kind))
        return false;
    server.dav = std::make_unique<DavServerProcess>(kind);
    QString whyNot;
    if (!server.dav->start(&whyNot)) {
        qWarning("%s", qPrintable(whyNot));
        server.dav.reset();
        return false;
    }
    server.rules
        = QDir(work).filePath(kind == DavServerProcess::Radicale ? u"radicale.json"_s : u"xandikos.json"_s);
    // The rules file must exist before the proxy is launched with its path; an empty list means no
    // faults.
    server.setRules("[]");
    server.proxy = std::make_unique<QProcess>();
    server.proxy->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.proxy->start(u"python3"_s,
        { QStringLiteral(QUENOR_TEST_SUPPORT_DIR "/faultproxy.py"), QString::number(server.dav->port()),
            server.rules });
    // The proxy reports its port in its first output line, so this wait also tells when it is up.
    // After ten silent seconds the line stays empty and fails the check below.
    const QByteArray line
        = server.proxy->waitForReadyRead(10000) ? server.proxy->readLine().trimmed() : QByteArray();
    if (!line.startsWith("PORT ")) {
        qWarning("the fault proxy did not start: %s", line.constData());
        server.proxy->kill();
        server.proxy->waitForFinished();
        server.proxy.reset();
        server.dav.reset();
        return false;
    }
    // "PORT 40123" has five characters before the number, so mid(5) leaves "40123".
    server.proxyPort = quint16(line.mid(5).toUInt());
    return true;
}

} // namespace

// Held requests are let go while the proxy can still answer the control call, then the process is
// killed and reaped.
ProxiedServer::~ProxiedServer()
{
    if (proxy) {
        release();
        proxy->kill();
        proxy->waitForFinished();
    }
}

QString ProxiedServer::syncUrl() const
{
    return u"http://127.0.0.1:%1/%2"_s.arg(proxyPort).arg(radicale() ? QString() : u"alice/"_s);
}

QString ProxiedServer::home(bool book) const
{
    return radicale() ? u"/alice/"_s : book ? u"/alice/contacts/"_s : u"/alice/calendars/"_s;
}

bool ProxiedServer::setRules(const QByteArray &json) const
{
    return writeFile(rules, json);
}

// Number of requests the proxy is holding back, or -1 when it does not answer 200, so that failure
// is distinct from "none held".
int ProxiedServer::held() const
{
    const RawResponse answer = rawRequest("GET", control(*this, u"held"_s));
    return answer.status == 200 ? answer.body.toInt() : -1;
}

void ProxiedServer::release() const
{
    rawRequest("GET", control(*this, u"release"_s));
}

// Polls until at least `count` requests are held. A failed query counts as -1, so for a count of
// zero or more it just keeps polling until the time is up.
bool ProxiedServer::waitHeld(int count, int timeoutMs) const
{
    QElapsedTimer waited;
    waited.start();
    while (held() < count) {
        if (waited.elapsed() > timeoutMs)
            return false;
        QTest::qWait(5);
    }
    return true;
}

bool ProxiedServer::settle(int timeoutMs) const
{
    QElapsedTimer waited;
    waited.start();
    // A short head start, so that a request just sent can reach the proxy before a count of zero
    // is believed.
    QTest::qWait(20);
    while (rawRequest("GET", control(*this, u"in-flight"_s)).body != "0") {
        if (waited.elapsed() > timeoutMs)
            return false;
        QTest::qWait(10);
    }
    return true;
}

// Encoded form, for comparing with request targets: "a b.ics" ends in "a%20b.ics". item() instead
// sets the decoded path and leaves the encoding to QUrl.
QString SyncMirror::path(const QString &name) const
{
    return collection.path(QUrl::FullyEncoded) + QString::fromLatin1(QUrl::toPercentEncoding(name));
}

QUrl SyncMirror::item(const QString &name) const
{
    QUrl url = collection;
    url.setPath(collection.path() + name);
    return url;
}

SyncFixture::SyncFixture(const QString &workDir) : m_work(workDir) { }

SyncFixture::~SyncFixture() = default;

// Both servers are tried even if the first fails. Outside CI a missing one is no error: server()
// returns null for it, and callers must check for that.
bool SyncFixture::start(QString *why)
{
    const bool radicale = startServer(DavServerProcess::Radicale, m_work, m_radicale);
    const bool xandikos = startServer(DavServerProcess::Xandikos, m_work, m_xandikos);
    if (inCi() && !(radicale && xandikos)) {
        *why = u"Radicale and Xandikos must run in CI"_s;
        return false;
    }
    return true;
}

ProxiedServer *SyncFixture::server(DavServerProcess::Kind kind)
{
    ProxiedServer *server = kind == DavServerProcess::Radicale ? &m_radicale : &m_xandikos;
    return server->dav ? server : nullptr;
}

// Deletes the collections made, clears the rules and lets held requests go, so nothing leaks into
// the next test. The returned list of unconditional writes is emptied too, so each is reported
// once.
QStringList SyncFixture::cleanup()
{
    for (const QUrl &url : std::as_const(m_made))
        rawRequest("DELETE", url);
    m_made.clear();
    for (ProxiedServer *server : { &m_radicale, &m_xandikos }) {
        if (server->dav) {
            server->setRules("[]");
            server->release();
        }
    }
    return std::exchange(m_unconditional, {});
}

bool SyncFixture::prepare(ProxiedServer *server, const QString &name, bool book, const QStringList &items,
    SyncMirror *m, const QStringList &firstArgs)
{
    m->server = server;
    m->book = book;
    // The serial keeps names apart when tests reuse one: "cal" becomes "cal-1", then "cal-2", and
    // the mirror directory follows as "mirror-cal-1".
    m->folderName = name + u'-' + QString::number(++m_serial);
    m->collection = server->dav->url(server->home(book) + m->folderName + u'/');
    m->dir = QDir(m_work).filePath(u"mirror-"_s + m->folderName);
    const int made = book ? rawRequest("MKCOL", m->collection, mkcolAddressBook, xmlType).status
                          : rawRequest("MKCALENDAR", m->collection).status;
    if (made != 201) {
        m->why = u"making %1 answered %2"_s.arg(m->collection.path()).arg(made);
        return false;
    }
    // Recorded as soon as it exists, so cleanup() removes it even if a later step here fails.
    m_made.append(m->collection);
    for (const QString &uid : items) {
        const int put = serverPut(*m, uid + m->ext(), item(book, uid.toUtf8(), "Item " + uid.toUtf8()));
        // Integer division accepts any 2xx status, such as 201 or 204.
        if (put / 100 != 2) {
            m->why = u"PUT %1 answered %2"_s.arg(uid).arg(put);
            return false;
        }
    }
    const ToolResult first = sync(*m, firstArgs);
    // A zero exit code is not enough: the mirror must hold one file per item. Uids must therefore
    // be distinct, since a repeated one overwrites the same resource.
    if (first.exitCode != 0 || itemFiles(m->folder()).size() != items.size()) {
        m->why = u"the first sync: "_s + first.all();
        return false;
    }
    return true;
}

QStringList SyncFixture::syncArgs(const SyncMirror &m, const QStringList &extra) const
{
    QStringList args { u"sync"_s, m.server->syncUrl(), m.dir, u"--protocol"_s, m.protocol(), u"--timeout"_s,
        u"10"_s };
    // Only Radicale gets a user name. `extra` comes last, after the fixed arguments.
    if (m.server->radicale())
        args << u"--user"_s << m.server->dav->user();
    return args + extra;
}

ToolResult SyncFixture::sync(const SyncMirror &m, const QStringList &extra, const QProcessEnvironment &env)
{
    // The old log goes first, so that writes() below sees this run's requests alone.
    QFile::remove(m.server->log());
    const ToolResult result = runTool(syncArgs(m, extra), m.server->dav->password(), QByteArray(), env);
    for (const LoggedRequest &request : writes(*m.server)) {
        // Neither If-Match nor If-None-Match was sent, so the write could overwrite a change made
        // by someone else.
        if (request.ifMatch.isEmpty() && request.ifNoneMatch.isEmpty())
            m_unconditional << describe({ request });
    }
    return result;
}

// Returns while the tool is still running, so a test can use waitHeld(), change the server and
// release(). The caller owns the process and must pass it to finishSync(), or the run's writes go
// unchecked.
std::unique_ptr<QProcess> SyncFixture::startSync(
    const SyncMirror &m, const QStringList &extra, const QProcessEnvironment &env)
{
    QFile::remove(m.server->log());
    return startTool(syncArgs(m, extra), m.server->dav->password(), env);
}

ToolResult SyncFixture::finishSync(const SyncMirror &m, QProcess &process)
{
    const ToolResult result = finishTool(process);
    // Requests may still be passing through the proxy after the tool exits; the log is read once
    // they have drained.
    m.server->settle();
    for (const LoggedRequest &request : writes(*m.server)) {
        if (request.ifMatch.isEmpty() && request.ifNoneMatch.isEmpty())
            m_unconditional << describe({ request });
    }
    return result;
}

QByteArray item(bool book, const QByteArray &uid, const QByteArray &text)
{
    return book ? contact(uid, text) : icsEvent(uid, text);
}

QByteArray marker(bool book, const QByteArray &text)
{
    return (book ? "FN:" : "SUMMARY:") + text;
}

QByteArray textOf(const QByteArray &body)
{
    const QByteArray summary = property(body, "SUMMARY");
    return summary.isEmpty() ? property(body, "FN") : summary;
}

QByteArray uidOf(const QByteArray &body)
{
    return property(body, "UID");
}

// Maps item names to ETags. On failure the map holds one "?" entry with the status instead of
// being empty, so a comparison fails visibly rather than looking like an empty collection.
QMap<QString, QString> etags(const QUrl &collection)
{
    const RawResponse answer = rawRequest("PROPFIND", collection,
        R"(<?xml version="1.0"?><d:propfind xmlns:d="DAV:"><d:prop><d:getetag/></d:prop></d:propfind>)",
        { { "Depth", "1" }, xmlType.first() });
    QMap<QString, QString> items;
    QDomDocument doc;
    if (answer.status != 207 || !doc.setContent(answer.body, true)) {
        items.insert(u"?"_s, u"PROPFIND answered %1"_s.arg(answer.status));
        return items;
    }
    const QString self = collection.path();
    const QDomNodeList responses = doc.elementsByTagNameNS(u"DAV:"_s, u"response"_s);
    for (int i = 0; i < responses.size(); ++i) {
        const QDomElement response = responses.at(i).toElement();
        const QString href = QUrl::fromPercentEncoding(
            response.elementsByTagNameNS(u"DAV:"_s, u"href"_s).at(0).toElement().text().trimmed().toUtf8());
        const QString path = QUrl(href).path();
        // A Depth 1 answer lists the collection itself as well, with or without the final slash.
        if (path == self || path + u'/' == self)
            continue;
        items.insert(path.section(u'/', -1),
            response.elementsByTagNameNS(u"DAV:"_s, u"getetag"_s).at(0).toElement().text().trimmed());
    }
    return items;
}

// ETag and body together, so a rewrite with identical content still shows if the ETag changed.
QMap<QString, QByteArray> serverState(const SyncMirror &m)
{
    QMap<QString, QByteArray> state;
    const QMap<QString, QString> listed = etags(m.collection);
    for (auto it = listed.cbegin(); it != listed.cend(); ++it)
        state.insert(it.key(), it.value().toUtf8() + '\n' + rawRequest("GET", m.item(it.key())).body);
    return state;
}

QMap<QString, QByteArray> serverBodies(const SyncMirror &m)
{
    QMap<QString, QByteArray> bodies;
    for (const QString &name : etags(m.collection).keys())
        bodies.insert(name, serverBody(m, name));
    return bodies;
}

// Anything but 200 gives a null array, so a deleted item reads as empty.
QByteArray serverBody(const SyncMirror &m, const QString &name)
{
    const RawResponse answer = rawRequest("GET", m.item(name));
    return answer.status == 200 ? answer.body : QByteArray();
}

int serverPut(const SyncMirror &m, const QString &name, const QByteArray &body)
{
    return rawRequest("PUT", m.item(name), body, { { "Content-Type", contentType(m.book) } }).status;
}

int serverDelete(const SyncMirror &m, const QString &name)
{
    return rawRequest("DELETE", m.item(name)).status;
}

// Names in sorted order, leaving out the two files that hold collection properties rather than
// items. Hidden files are not listed, and a missing folder gives an empty list.
QStringList itemFiles(const QString &folder)
{
    QStringList files = QDir(folder).entryList(QDir::Files, QDir::Name);
    files.removeAll(u"displayname"_s);
    files.removeAll(u"color"_s);
    return files;
}

QMap<QString, QByteArray> mirrorBodies(const SyncMirror &m)
{
    QMap<QString, QByteArray> bodies;
    for (const QString &name : itemFiles(m.folder()))
        bodies.insert(name, readFile(m.file(name)));
    return bodies;
}

QStringList conflictCopies(const SyncMirror &m)
{
    return QDir(m.dir + u"/.conflicts/"_s + m.folderName).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

QString conflictCopy(const SyncMirror &m, const QString &name)
{
    return m.dir + u"/.conflicts/"_s + m.folderName + u'/' + name;
}

QList<LoggedRequest> loggedRequests(const ProxiedServer &server)
{
    QList<LoggedRequest> requests;
    for (const QString &line : QString::fromUtf8(readFile(server.log())).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList parts = line.split(u' ');
        LoggedRequest request;
        request.method = parts.value(0);
        request.path = parts.value(1);
        // Without "->" the index is -1 + 1 = 0, so the method name is parsed and the status
        // becomes 0.
        request.status = parts.value(parts.indexOf(u"->"_s) + 1).toInt();
        // Cut from the whole line, not from `parts`, so a value with spaces survives. In `-> 201
        // im="e1" inm= ae=gzip` this gives "e1" with its quotes, and ifNoneMatch is empty. It
        // relies on the order im, inm, ae.
        request.ifMatch = line.section(u" im="_s, 1).section(u" inm="_s, 0, 0);
        request.ifNoneMatch = line.section(u" inm="_s, 1).section(u" ae="_s, 0, 0);
        requests.append(request);
    }
    return requests;
}

// Every method outside the read-only list counts as a write, so MKCALENDAR or an unfamiliar method
// is included too.
QList<LoggedRequest> writes(const ProxiedServer &server)
{
    static const QStringList readOnly { u"GET"_s, u"HEAD"_s, u"OPTIONS"_s, u"PROPFIND"_s, u"REPORT"_s };
    QList<LoggedRequest> found;
    for (const LoggedRequest &request : loggedRequests(server)) {
        if (!readOnly.contains(request.method))
            found.append(request);
    }
    return found;
}

QString describe(const QList<LoggedRequest> &requests)
{
    QStringList lines;
    for (const LoggedRequest &r : requests)
        lines << u"%1 %2 -> %3 im=%4 inm=%5"_s.arg(r.method, r.path)
                     .arg(r.status)
                     .arg(r.ifMatch, r.ifNoneMatch);
    return lines.join(u"; "_s);
}

} // namespace QuenorTest
