#pragma once

#include <Quenor/davjobbase.h>
#include <Quenor/davurl.h>
#include <Quenor/quenor_export.h>

#include <QStringList>

namespace Quenor {

class DavPrincipalHomeSetsFetchJobPrivate;

/*
 * Finds the home sets of a principal (CalDAV calendar-home-set, CardDAV
 * addressbook-home-set): asks the URL itself and, when the server names the
 * current user's principal instead, that principal.
 */
class QUENOR_EXPORT DavPrincipalHomeSetsFetchJob : public DavJobBase
{
    Q_OBJECT
public:
    explicit DavPrincipalHomeSetsFetchJob(const DavUrl &url, QObject *parent = nullptr);

    void start() override;

    // The home-set hrefs as the server wrote them, in the order found,
    // without duplicates. Empty when none was found or the job failed.
    QStringList homeSets() const;

private:
    Q_DECLARE_PRIVATE(DavPrincipalHomeSetsFetchJob)
};

} // namespace Quenor
