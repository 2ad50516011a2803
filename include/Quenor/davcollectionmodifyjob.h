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
 * of an error.
 */
class QUENOR_EXPORT DavCollectionModifyJob : public DavJobBase
{
    Q_OBJECT
public:
    explicit DavCollectionModifyJob(const DavUrl &url, QObject *parent = nullptr);

    // Queues `property` to be set to `value`; an empty `ns` means no namespace.
    void setProperty(const QString &property, const QString &value, const QString &ns);
    // Queues `property` for removal; an empty `ns` means no namespace.
    void removeProperty(const QString &property, const QString &ns);

    void start() override;

private:
    Q_DECLARE_PRIVATE(DavCollectionModifyJob)
};

} // namespace Quenor
