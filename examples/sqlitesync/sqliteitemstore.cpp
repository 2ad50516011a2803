// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "sqliteitemstore.h"

#include "database.h"
#include "sqlitestatestore.h"

#include <QCryptographicHash>
#include <QSqlQuery>
#include <QVariant>

using namespace Qt::StringLiterals;
using namespace Quenor;

namespace {

QByteArray revisionOf(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

} // namespace

SqliteItemStore::SqliteItemStore(Database &db, SqliteStateStore &state) : m_db(db), m_state(state) { }

QList<LocalCollection> SqliteItemStore::collections() const
{
    QList<LocalCollection> found;
    QSqlQuery query(m_db.connection());
    query.prepare(u"SELECT collection, url, protocol, display_name, color FROM collections"_s);
    if (!m_db.exec(query, nullptr))
        return found;
    while (query.next()) {
        const DavUrl url(QUrl(query.value(1).toString()), Protocol(query.value(2).toInt()));
        found.append({ url.toDisplayString(), url, query.value(0).toString(), query.value(3).toString(),
            query.value(4).toString() });
    }
    return found;
}

bool SqliteItemStore::addCollection(
    const LocalCollection &collection, LocalCollection *added, QString *errorText)
{
    // Rows name their collection by its path: one database syncs one server.
    *added = collection;
    added->location = pathOf(collection.key);
    QSqlQuery query(m_db.connection());
    query.prepare(u"INSERT OR REPLACE INTO collections(collection, url, protocol, display_name, color)"
                  " VALUES (?, ?, ?, ?, ?)"_s);
    query.addBindValue(added->location);
    query.addBindValue(collection.url.url().toString());
    query.addBindValue(int(collection.url.protocol()));
    query.addBindValue(collection.displayName);
    query.addBindValue(collection.color);
    // A commit point of its own: the engine goes to the server next, and the
    // write lock is not held while it waits.
    return m_db.begin(errorText) && m_db.exec(query, errorText) && m_state.save(errorText);
}

bool SqliteItemStore::removeCollection(const QString &key, QString *errorText)
{
    // Rows the engine did not remove (new ones, edited ones) keep it.
    QSqlQuery query(m_db.connection());
    query.prepare(u"DELETE FROM collections WHERE collection = ?"
                  " AND NOT EXISTS (SELECT 1 FROM items WHERE collection = ?)"_s);
    query.addBindValue(pathOf(key));
    query.addBindValue(pathOf(key));
    return m_db.begin(errorText) && m_db.exec(query, errorText) && m_state.save(errorText);
}

bool SqliteItemStore::entries(const QString &key, QList<LocalEntry> *entries, QString *errorText)
{
    entries->clear();
    QSqlQuery query(m_db.connection());
    query.prepare(u"SELECT id, data FROM items WHERE collection = ?"_s);
    query.addBindValue(pathOf(key));
    if (!m_db.exec(query, errorText))
        return false;
    // The UID is left to the engine, which reads the few entries it needs.
    while (query.next())
        entries->append({ query.value(0).toString(), revisionOf(query.value(1).toByteArray()), QString() });
    return true;
}

LocalStore::Outcome SqliteItemStore::read(
    const QString &key, const QString &id, QByteArray *data, QByteArray *revision, QString *errorText)
{
    // One statement: the data and its revision cannot come from two versions.
    QSqlQuery query(m_db.connection());
    query.prepare(u"SELECT data FROM items WHERE id = ? AND collection = ?"_s);
    query.addBindValue(id.toLongLong());
    query.addBindValue(pathOf(key));
    if (!m_db.exec(query, errorText))
        return Failed;
    if (!query.next())
        return Missing;
    *data = query.value(0).toByteArray();
    *revision = revisionOf(*data);
    return Done;
}

LocalStore::Outcome SqliteItemStore::current(
    const QString &key, const QString &id, QByteArray *data, QString *errorText)
{
    if (!m_db.begin(errorText))
        return Failed;
    QByteArray revision;
    return read(key, id, data, &revision, errorText);
}

LocalStore::Outcome SqliteItemStore::write(const QString &key, QString *id, const QString &nameHint,
    const QByteArray &data, const QByteArray &expectedRevision, QByteArray *revision, QString *errorText)
{
    // Row ids are the store's names; the server's name goes to href.
    Q_UNUSED(nameHint);
    QSqlQuery query(m_db.connection());
    if (id->isEmpty()) {
        if (!m_db.begin(errorText))
            return Failed;
        query.prepare(u"INSERT INTO items(collection, data) VALUES (?, ?)"_s);
        query.addBindValue(pathOf(key));
        query.addBindValue(data);
    } else {
        // Compare and swap: inside the write transaction nobody else writes
        // between this read and the update.
        QByteArray old;
        const Outcome found = current(key, *id, &old, errorText);
        if (found == Failed)
            return Failed;
        if (found == Missing && !expectedRevision.isEmpty())
            return Missing;
        if (found == Done && (expectedRevision.isEmpty() || revisionOf(old) != expectedRevision))
            return RevisionMismatch;
        if (found == Done) {
            query.prepare(u"UPDATE items SET data = ? WHERE id = ?"_s);
            query.addBindValue(data);
            query.addBindValue(id->toLongLong());
        } else {
            // Deleted here and wanted back (the server's version of a
            // conflict): the row returns under its id.
            query.prepare(u"INSERT INTO items(id, collection, data) VALUES (?, ?, ?)"_s);
            query.addBindValue(id->toLongLong());
            query.addBindValue(pathOf(key));
            query.addBindValue(data);
        }
    }
    if (!m_db.exec(query, errorText))
        return Failed;
    if (id->isEmpty())
        *id = query.lastInsertId().toString();
    *revision = revisionOf(data);
    m_uncommitted.append(*id);
    return Done;
}

LocalStore::Outcome SqliteItemStore::remove(
    const QString &key, const QString &id, const QByteArray &expectedRevision, QString *errorText)
{
    QByteArray old;
    const Outcome found = current(key, id, &old, errorText);
    if (found != Done)
        return found;
    if (revisionOf(old) != expectedRevision)
        return RevisionMismatch;
    QSqlQuery query(m_db.connection());
    query.prepare(u"DELETE FROM items WHERE id = ?"_s);
    query.addBindValue(id.toLongLong());
    if (!m_db.exec(query, errorText))
        return Failed;
    m_uncommitted.append(id);
    return Done;
}

QString SqliteItemStore::keepConflictCopy(
    const QString &key, const QString &id, const QByteArray &data, QString *errorText)
{
    // The state knows where the item is on the server, even for a row
    // deleted here.
    QString href;
    for (const SyncItemState &item : m_state.items(key)) {
        if (item.localId == id)
            href = pathOf(item.href);
    }
    QSqlQuery query(m_db.connection());
    query.prepare(u"INSERT INTO conflicts(collection, href, data) VALUES (?, ?, ?)"_s);
    query.addBindValue(pathOf(key));
    query.addBindValue(href);
    query.addBindValue(data);
    // On disk before the engine replaces the version it keeps.
    if (!m_db.begin(errorText) || !m_db.exec(query, errorText) || !m_state.save(errorText))
        return QString();
    return u"conflicts row "_s + query.lastInsertId().toString();
}

bool SqliteItemStore::commit(QStringList *notCommitted, QString *errorText)
{
    // The rows and the state's news since the last commit point, in one
    // transaction.
    const QStringList changed = std::exchange(m_uncommitted, {});
    if (m_state.save(errorText))
        return true;
    *notCommitted = changed;
    return false;
}
