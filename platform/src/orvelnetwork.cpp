// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "orvelnetwork_p.h"

#include <QCoreApplication>
#include <QHash>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QThread>

namespace OrvelIO {

namespace {

// Owns the managers of one thread; goes with the thread (or, for the main
// thread, with the application object).
class ManagerHolder : public QObject
{
public:
    QHash<QByteArray, QPointer<QNetworkAccessManager>> managers;
};

thread_local QPointer<ManagerHolder> threadHolder;

void deleteMainHolder()
{
    delete threadHolder.data();
}

ManagerHolder *holder()
{
    if (!threadHolder) {
        threadHolder = new ManagerHolder;
        QThread *thread = QThread::currentThread();
        if (QCoreApplication *app = QCoreApplication::instance(); app && app->thread() == thread) {
            qAddPostRoutine(deleteMainHolder);
        } else {
            QObject::connect(
                thread, &QThread::finished, threadHolder.data(), &QObject::deleteLater, Qt::DirectConnection);
        }
    }
    return threadHolder;
}

} // namespace

QNetworkAccessManager *networkManager(const QByteArray &identity)
{
    ManagerHolder *h = holder();
    QPointer<QNetworkAccessManager> &manager = h->managers[identity];
    if (!manager) {
        manager = new QNetworkAccessManager(h);
        // Redirects are followed by the request itself, with its own rules.
        manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        manager->setStrictTransportSecurityEnabled(false);
    }
    return manager;
}

void dropCachedConnections()
{
    if (!threadHolder) {
        return;
    }
    for (const QPointer<QNetworkAccessManager> &manager : std::as_const(threadHolder->managers)) {
        if (manager) {
            manager->clearConnectionCache();
        }
    }
}

} // namespace OrvelIO
