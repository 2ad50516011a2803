// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QSqlDatabase>
#include <QString>

class QSqlQuery;

/*
 * The SQLite file both stores share: one connection, one write transaction
 * at a time. A change opens the transaction, the next commit point (the
 * item store's commit(), the state's save() or a journaled change) ends it,
 * so the items written and what the state learnt meanwhile reach the disk
 * together or not at all.
 */
class Database
{
public:
    Database();
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Opens the file, creating it and its tables where they are missing.
    bool open(const QString &path, QString *errorText);
    QSqlDatabase connection() const { return m_db; }

    // Opens the write transaction unless one is open. It takes the write
    // lock at once, so what a compare-and-swap reads stays true until commit.
    bool begin(QString *errorText);
    // Ends the open transaction, if any. After a failed commit every later
    // change fails too: what was rolled back is not written piecemeal.
    bool commit(QString *errorText);

    // Runs a prepared query; false with SQLite's reason.
    bool exec(QSqlQuery &query, QString *errorText);
    // Runs a statement without parameters.
    bool exec(const QString &statement, QString *errorText);

private:
    QString m_name;
    QSqlDatabase m_db;
    bool m_inTransaction = false;
    QString m_failure;
};

// The path of a URL given as DavUrl::toDisplayString() gives it, encoded as
// on the wire: how the tables name collections and items.
QString pathOf(const QString &url);
