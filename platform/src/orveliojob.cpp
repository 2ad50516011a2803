#include "orveliojob_p.h"

#include "orvelauth_p.h"

#include <QCoreApplication>
#include <QEvent>

namespace OrvelIO {

Job::Job(JobPrivate &dd) : OrvelJob(nullptr), d_ptr(&dd)
{
    Q_D(Job);
    d->q_ptr = this;
    d->finishJob = [this](int code, const QString &text) {
        setError(code);
        setErrorText(text);
        emitResult();
    };
    d->inactivity.setSingleShot(true);
    connect(&d->inactivity, &QTimer::timeout, this, [d] {
        d->onTimeout();
    });
    d->deadlineTimer.setSingleShot(true);
    connect(&d->deadlineTimer, &QTimer::timeout, this, [d] {
        d->onDeadline();
    });
    d->retryTimer.setSingleShot(true);
    connect(&d->retryTimer, &QTimer::timeout, this, [this, d] {
        if (!isFinished()) {
            d->sendHop();
        }
    });
    // Runs once control returns to the event loop, unless start() came first;
    // ahead of events already waiting there (the data of answers arriving),
    // so that a request made while others stream goes out at once.
    QCoreApplication::postEvent(this, new QEvent(startEvent()), Qt::HighEventPriority);
}

QEvent::Type Job::startEvent()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

bool Job::event(QEvent *event)
{
    if (event->type() == startEvent()) {
        start();
        return true;
    }
    return OrvelJob::event(event);
}

Job::~Job()
{
    Q_D(Job);
    d->dropReply();
}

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
    Q_D(Job);
    d->timeout = timeout;
    if (d->inactivity.isActive() && timeout.count() > 0) {
        d->inactivity.start(timeout);
    }
}

void Job::setMaximumAnswerSize(qint64 bytes)
{
    d_ptr->maximumAnswerSize = bytes;
}

void Job::setDeadline(std::chrono::milliseconds deadline)
{
    Q_D(Job);
    d->deadline = deadline;
    if (d->deadlineTimer.isActive() && deadline.count() > 0) {
        d->deadlineTimer.start(deadline);
    }
}

QByteArray Job::errorBody() const
{
    if (d_ptr->incoming.value(QStringLiteral("responsecode")).toInt() < 400) {
        return QByteArray();
    }
    // A server that quotes a secret back does not get it into an error text.
    QByteArray body = d_ptr->data;
    maskSecrets(body, d_ptr->url);
    return body;
}

void Job::start()
{
    Q_D(Job);
    if (d->started || isFinished()) {
        return;
    }
    d->started = true;
    d->begin();
}

bool Job::doKill()
{
    Q_D(Job);
    d->dropReply();
    d->deadlineTimer.stop();
    return true;
}

SimpleJob::SimpleJob(JobPrivate &dd) : Job(dd) { }

SimpleJob::~SimpleJob() = default;

QUrl SimpleJob::url() const
{
    return d_ptr->url;
}

QUrl SimpleJob::finalUrl() const
{
    return d_ptr->currentUrl;
}

bool SimpleJob::sentCredentials() const
{
    return d_ptr->sentAuthorization;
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

void DavJob::setBodyConsumer(std::function<void(const QByteArray &chunk)> consumer)
{
    d_ptr->bodyConsumer = std::move(consumer);
}

// Job flags only steer progress display, which this layer has none of.
DeleteJob *del(const QUrl &url, JobFlags)
{
    return new DeleteJob(*new JobPrivate(JobPrivate::Operation::Delete, url));
}

// Nothing is cached, so every load is a reload.
StoredTransferJob *storedGet(const QUrl &url, LoadType, JobFlags)
{
    return new StoredTransferJob(*new JobPrivate(JobPrivate::Operation::Get, url));
}

// File permissions mean nothing over HTTP.
StoredTransferJob *storedPut(const QByteArray &data, const QUrl &url, int, JobFlags)
{
    return new StoredTransferJob(*new JobPrivate(JobPrivate::Operation::Put, url, data));
}

// A request body is kept until its answer is complete (it is sent again
// after a redirect or an authentication challenge). toUtf8() leaves room
// for three bytes per character, three times an ASCII body such as a
// multiget's list of hrefs: keep the bytes alone.
static QByteArray bodyBytes(const QString &body)
{
    QByteArray bytes = body.toUtf8();
    bytes.squeeze();
    return bytes;
}

DavJob *davPropFind(const QUrl &url, const QString &body, const QString &depth, JobFlags)
{
    return new DavJob(*new JobPrivate(JobPrivate::Operation::PropFind, url, bodyBytes(body), depth));
}

DavJob *davReport(const QUrl &url, const QString &body, const QString &depth, JobFlags)
{
    return new DavJob(*new JobPrivate(JobPrivate::Operation::Report, url, bodyBytes(body), depth));
}

DavJob *davPropPatch(const QUrl &url, const QString &body, JobFlags)
{
    return new DavJob(*new JobPrivate(JobPrivate::Operation::PropPatch, url, bodyBytes(body)));
}

DavJob *davMkCol(const QUrl &url, const QString &body, JobFlags)
{
    return new DavJob(*new JobPrivate(JobPrivate::Operation::MkCol, url, body.toUtf8()));
}

DavJob *davMkCalendar(const QUrl &url, const QString &body, JobFlags)
{
    return new DavJob(*new JobPrivate(JobPrivate::Operation::MkCalendar, url, body.toUtf8()));
}

DavJob *davPost(const QUrl &url, const QByteArray &body, JobFlags)
{
    return new DavJob(*new JobPrivate(JobPrivate::Operation::Post, url, body));
}

} // namespace OrvelIO
