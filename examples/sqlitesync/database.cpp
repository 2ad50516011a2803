// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "database.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace {

// The application's own tables: what a reader of the file uses.
const char *const itemTables[] = {
    "CREATE TABLE IF NOT EXISTS collections(collection TEXT PRIMARY KEY, url TEXT NOT NULL,"
    " protocol INTEGER NOT NULL, display_name TEXT, color TEXT)",
    // href and etag are the server's, as of the last sync; id never comes
    // back once a row is deleted, so a new row is never taken for an old one.
    "CREATE TABLE IF NOT EXISTS items(id INTEGER PRIMARY KEY AUTOINCREMENT, collection TEXT NOT NULL,"
    " href TEXT, etag TEXT, data BLOB)",
    "CREATE INDEX IF NOT EXISTS items_collection ON items(collection)",
    "CREATE TABLE IF NOT EXISTS conflicts(id INTEGER PRIMARY KEY AUTOINCREMENT, collection TEXT NOT NULL,"
    " href TEXT, data BLOB, kept_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",
};

// The sync engine's memory (see SqliteStateStore).
const char *const stateTables[] = {
    "CREATE TABLE IF NOT EXISTS sync_meta(name TEXT PRIMARY KEY, value TEXT)",
    "CREATE TABLE IF NOT EXISTS sync_home_sets(protocol INTEGER NOT NULL, user TEXT, home_set TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_collections(key TEXT PRIMARY KEY, url TEXT NOT NULL,"
    " protocol INTEGER NOT NULL, location TEXT, display_name TEXT, color TEXT, ctag TEXT, sync_token TEXT)",
    "CREATE TABLE IF NOT EXISTS sync_items(collection TEXT NOT NULL, href TEXT NOT NULL, local_id TEXT,"
    " etag TEXT, revision TEXT, uid TEXT, pending INTEGER NOT NULL, PRIMARY KEY(collection, href))",
};

} // namespace

Database::Database() : m_name(u"sqlitesync-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces)) { }

Database::~Database()
{
    if (m_inTransaction)
        exec(u"ROLLBACK"_s, nullptr);
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_name);
}

bool Database::open(const QString &path, QString *errorText)
{
    m_db = QSqlDatabase::addDatabase(u"QSQLITE"_s, m_name);
    if (!m_db.isValid()) {
        *errorText = u"the Qt SQLite driver (QSQLITE) is not installed"_s;
        return false;
    }
    m_db.setDatabaseName(path);
    // Another program writing at the same moment is waited for, not failed.
    m_db.setConnectOptions(u"QSQLITE_BUSY_TIMEOUT=10000"_s);
    if (!m_db.open()) {
        *errorText = m_db.lastError().text();
        return false;
    }
    // WAL: readers are never blocked by a sync; FULL: a commit is on disk
    // when COMMIT returns, which the engine's journal relies on.
    if (!exec(u"PRAGMA journal_mode=WAL"_s, errorText) || !exec(u"PRAGMA synchronous=FULL"_s, errorText)
        || !begin(errorText))
        return false;
    for (const char *statement : itemTables) {
        if (!exec(QString::fromLatin1(statement), errorText))
            return false;
    }
    for (const char *statement : stateTables) {
        if (!exec(QString::fromLatin1(statement), errorText))
            return false;
    }
    return commit(errorText);
}

bool Database::begin(QString *errorText)
{
    if (!m_failure.isEmpty()) {
        *errorText = m_failure;
        return false;
    }
    if (m_inTransaction)
        return true;
    if (!exec(u"BEGIN IMMEDIATE"_s, errorText))
        return false;
    m_inTransaction = true;
    return true;
}

bool Database::commit(QString *errorText)
{
    if (!m_failure.isEmpty()) {
        *errorText = m_failure;
        return false;
    }
    if (!m_inTransaction)
        return true;
    if (exec(u"COMMIT"_s, errorText)) {
        m_inTransaction = false;
        return true;
    }
    m_failure = *errorText;
    exec(u"ROLLBACK"_s, nullptr);
    m_inTransaction = false;
    return false;
}

bool Database::exec(QSqlQuery &query, QString *errorText)
{
    if (query.exec())
        return true;
    if (errorText)
        *errorText = query.lastError().text();
    return false;
}

bool Database::exec(const QString &statement, QString *errorText)
{
    QSqlQuery query(m_db);
    if (query.exec(statement))
        return true;
    if (errorText)
        *errorText = query.lastError().text();
    return false;
}

QString pathOf(const QString &url)
{
    return QUrl(url).path(QUrl::FullyEncoded);
}
