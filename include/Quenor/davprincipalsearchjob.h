#pragma once

#include <Quenor/davjobbase.h>
#include <Quenor/davurl.h>
#include <Quenor/quenor_export.h>

#include <QList>
#include <QString>

namespace Quenor {

class DavPrincipalSearchJobPrivate;

/*
 * Searches the principals of a server by display name or calendar user
 * address (RFC 3744, 9.4 principal-property-search) and collects the values
 * of the properties asked for with fetchProperty().
 *
 * The job fails only when every search failed, with the last failure: error()
 * is then always an ErrorNumber (ErrRequest, ErrServerUnrecoverable or
 * ErrAnswerUnreadable, a transfer failure as ErrRequest with the transfer's
 * code in davError()), with a non-empty errorText(). An answer that is no
 * readable multistatus counts as a failure, never as "no principals".
 */
class QUENOR_EXPORT DavPrincipalSearchJob : public DavJobBase
{
    Q_OBJECT
public:
    // The property the search matches against.
    enum FilterType {
        DisplayName = 0, // DAV:displayname
        CalendarUserAddress = 1, // CalDAV calendar-user-address-set
    };
    Q_ENUM(FilterType)

    // One property value found.
    struct PrincipalProperty
    {
        QString namespaceUri; // as requested
        QString name; // as requested
        QString value; // text content of the property element
    };

    // Searches the principals known at `url` whose `type` property contains `filter`. The job deletes itself
    // after emitting result(); `parent` may own it until then.
    DavPrincipalSearchJob(
        const DavUrl &url, FilterType type, const QString &filter, QObject *parent = nullptr);

    // Asks for property `name` in namespace `ns` ("DAV:" when empty) of
    // every principal found. Call before start().
    void fetchProperty(const QString &name, const QString &ns = QString());

    // The URL the search started from.
    DavUrl davUrl() const;

    // Sends the first request once control returns to the event loop, if it was not sent yet;
    // the outcome arrives with result().
    void start() override;

    // Every property value found, principal after principal, in the order asked for.
    QList<PrincipalProperty> results() const;

private:
    Q_DECLARE_PRIVATE(DavPrincipalSearchJob)
};

} // namespace Quenor

Q_DECLARE_TYPEINFO(Quenor::DavPrincipalSearchJob::PrincipalProperty, Q_RELOCATABLE_TYPE);
