// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <Quenor/localstore.h>

class Database;
class SqliteStateStore;

/*
 * The user's calendars and address books as rows: a LocalStore over the
 * tables collections, items and conflicts.
 *
 * An item's id is its row id; its revision is a hash of its data, so a row
 * another program changed with a plain UPDATE is a local change without any
 * help from that program.
 */
class SqliteItemStore : public Quenor::LocalStore
{
public:
    // Commit points also write what `state` learnt since the last one.
    SqliteItemStore(Database &db, SqliteStateStore &state);

    QList<Quenor::LocalCollection> collections() const override;
    bool addCollection(const Quenor::LocalCollection &collection, Quenor::LocalCollection *added,
        QString *errorText) override;
    bool removeCollection(const QString &key, QString *errorText) override;

    bool entries(const QString &key, QList<Quenor::LocalEntry> *entries, QString *errorText) override;
    Outcome read(const QString &key, const QString &id, QByteArray *data, QByteArray *revision,
        QString *errorText) override;
    Outcome write(const QString &key, QString *id, const QString &nameHint, const QByteArray &data,
        const QByteArray &expectedRevision, QByteArray *revision, QString *errorText) override;
    Outcome remove(const QString &key, const QString &id, const QByteArray &expectedRevision,
        QString *errorText) override;
    QString keepConflictCopy(
        const QString &key, const QString &id, const QByteArray &data, QString *errorText) override;
    bool commit(QStringList *notCommitted, QString *errorText) override;

private:
    // Reads the row `id` of the collection `key` inside the write
    // transaction: Done with its data, Missing, or Failed.
    Outcome current(const QString &key, const QString &id, QByteArray *data, QString *errorText);

    Database &m_db;
    SqliteStateStore &m_state;
    QStringList m_uncommitted; // ids changed since the last commit point
};
