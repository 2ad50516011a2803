#pragma once

#include <Quenor/davjobbase.h>
#include <Quenor/davurl.h>
#include <Quenor/quenor_export.h>

#include <QString>

namespace Quenor {

class DavCollectionModifyJobPrivate;

/*
 * Sets and removes WebDAV properties of one collection (display name,
 * colour...) with a single PROPPATCH (RFC 4918, 9.2). Success is the absence
 * of an error; an answer that is no readable multistatus is
 * ErrAnswerUnreadable, since it cannot tell whether the change was made.
 */
class QUENOR_EXPORT DavCollectionModifyJob : public DavJobBase
{
    Q_OBJECT
public:
    // Changes properties of the collection at `url`; queue them with setCollectionProperty() and
    // removeCollectionProperty() before start(). A property the server refuses fails the whole job. The job
    // deletes itself after emitting result(); `parent` may own it until then.
    explicit DavCollectionModifyJob(const DavUrl &url, QObject *parent = nullptr);

    // Queues `property` to be set to `value`; an empty `ns` means no namespace.
    void setCollectionProperty(const QString &property, const QString &value, const QString &ns);
    // Queues `property` for removal; an empty `ns` means no namespace.
    void removeCollectionProperty(const QString &property, const QString &ns);

    // QObject's dynamic properties stay reachable: job->setProperty("requestId", 42) sets one.
    using QObject::setProperty;
    // The same as setCollectionProperty(), kept for existing callers.
    void setProperty(const QString &property, const QString &value, const QString &ns);
    // The same as removeCollectionProperty(), kept for existing callers.
    void removeProperty(const QString &property, const QString &ns);

    // Sends the first request once control returns to the event loop, if it was not sent yet;
    // the outcome arrives with result().
    void start() override;

private:
    Q_DECLARE_PRIVATE(DavCollectionModifyJob)
};

} // namespace Quenor
