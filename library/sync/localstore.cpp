// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include <Quenor/localstore.h>
#include <Quenor/syncstatestore.h>

namespace Quenor {

// Gives the two store interfaces their fallback behaviour: writes cannot be discarded, and run
// records and credential schemes are not kept.
LocalStore::LocalStore() = default;
LocalStore::~LocalStore() = default;

bool LocalStore::canDiscardWrites(const QString &key) const
{
    Q_UNUSED(key);
    return false;
}

void LocalStore::discardWrites(const QString &key)
{
    Q_UNUSED(key);
}

SyncStateStore::SyncStateStore() = default;
SyncStateStore::~SyncStateStore() = default;

SyncRunRecord SyncStateStore::lastRun() const
{
    return {};
}

// Reports success although nothing is kept, so lastRun() goes on returning an empty record.
bool SyncStateStore::setLastRun(const SyncRunRecord &run, QString *errorText)
{
    Q_UNUSED(run);
    Q_UNUSED(errorText);
    return true;
}

// Saves the whole state through save(), whose result and error text are passed on.
bool SyncStateStore::saveCollection(const QString &key, QString *errorText)
{
    Q_UNUSED(key);
    return save(errorText);
}

QMap<QString, QString> SyncStateStore::credentialSchemes() const
{
    return {};
}

void SyncStateStore::setCredentialSchemes(const QMap<QString, QString> &schemes)
{
    Q_UNUSED(schemes);
}

} // namespace Quenor
