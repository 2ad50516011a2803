#include "orveliojob_p.h"

#include <QTimer>

namespace OrvelIO {

JobPrivate::JobPrivate(Operation operation, const QUrl &url, const QByteArray &body, const QString &depth)
    : operation(operation), url(url), body(body), depth(depth)
{ }

JobPrivate::~JobPrivate() = default;

Job::Job(JobPrivate &dd) : OrvelJob(nullptr), d_ptr(&dd)
{
    d_ptr->q_ptr = this;
    // Runs once control returns to the event loop, unless start() came first.
    QMetaObject::invokeMethod(this, &Job::start, Qt::QueuedConnection);
}

Job::~Job() = default;

void Job::addMetaData(const QString &key, const QString &value)
{
    d_ptr->outgoing.insert(key, value);
}

QString Job::queryMetaData(const QString &key) const
{
    return d_ptr->incoming.value(key);
}

QMap<QString, QString> Job::outgoingMetaData() const
{
    return d_ptr->outgoing;
}

QMap<QString, QString> Job::metaData() const
{
    return d_ptr->incoming;
}

void Job::setTimeout(std::chrono::milliseconds timeout)
{
    d_ptr->timeout = timeout;
}

void Job::start()
{
    Q_D(Job);
    if (d->started || isFinished()) {
        return;
    }
    d->started = true;
    setError(InternalError);
    setErrorText(d->url.toDisplayString(QUrl::RemoveUserInfo));
    emitResult();
}

bool Job::doKill()
{
    return true;
}

SimpleJob::SimpleJob(JobPrivate &dd) : Job(dd) { }

SimpleJob::~SimpleJob() = default;

QUrl SimpleJob::url() const
{
    return d_ptr->url;
}

void SimpleJob::setRedirectionHandlingEnabled(bool enabled)
{
    d_ptr->redirectionHandling = enabled;
}

bool SimpleJob::isRedirectionHandlingEnabled() const
{
    return d_ptr->redirectionHandling;
}

DeleteJob::DeleteJob(JobPrivate &dd) : SimpleJob(dd) { }

DeleteJob::~DeleteJob() = default;

StoredTransferJob::StoredTransferJob(JobPrivate &dd) : SimpleJob(dd) { }

StoredTransferJob::~StoredTransferJob() = default;

QByteArray StoredTransferJob::data() const
{
    return d_ptr->data;
}

DavJob::DavJob(JobPrivate &dd) : SimpleJob(dd) { }

DavJob::~DavJob() = default;

QByteArray DavJob::responseData() const
{
    return d_ptr->data;
}

DeleteJob *del(const QUrl &url, JobFlags)
{
    return new DeleteJob(*new JobPrivate(JobPrivate::Operation::Delete, url));
}

StoredTransferJob *storedGet(const QUrl &url, LoadType, JobFlags)
{
    return new StoredTransferJob(*new JobPrivate(JobPrivate::Operation::Get, url));
}

StoredTransferJob *storedPut(const QByteArray &data, const QUrl &url, int, JobFlags)
{
    return new StoredTransferJob(*new JobPrivate(JobPrivate::Operation::Put, url, data));
}

DavJob *davPropFind(const QUrl &url, const QString &body, const QString &depth, JobFlags)
{
    return new DavJob(*new JobPrivate(JobPrivate::Operation::PropFind, url, body.toUtf8(), depth));
}

DavJob *davReport(const QUrl &url, const QString &body, const QString &depth, JobFlags)
{
    return new DavJob(*new JobPrivate(JobPrivate::Operation::Report, url, body.toUtf8(), depth));
}

DavJob *davPropPatch(const QUrl &url, const QString &body, JobFlags)
{
    return new DavJob(*new JobPrivate(JobPrivate::Operation::PropPatch, url, body.toUtf8()));
}

void setDefaultTimeout(std::chrono::milliseconds) { }

std::chrono::milliseconds defaultTimeout()
{
    return std::chrono::seconds(60);
}

void addCaCertificates(const QList<QSslCertificate> &) { }

QString buildErrorString(int errorCode, const QString &errorText)
{
    return QStringLiteral("Error %1: %2").arg(errorCode).arg(errorText);
}

} // namespace OrvelIO
