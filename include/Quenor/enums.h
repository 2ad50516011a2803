#pragma once

#include <Quenor/quenor_export.h>

#include <QFlags>
#include <QMetaType>

namespace Quenor {
Q_NAMESPACE_EXPORT(QUENOR_EXPORT)

// The DAV dialect spoken at a URL. Stored and streamed as its number; the
// fixed underlying type keeps numbers outside the list (read from a stream)
// well-defined.
enum Protocol : int {
    CalDav = 0,
    CardDav = 1,
    GroupDav = 2,
};
Q_ENUM_NS(Protocol)

// The current user's rights on a resource, one flag per DAV: privilege
// element (RFC 3744, 3.1).
enum Privilege {
    Read = 0x1,
    Write = 0x2,
    WriteProperties = 0x4,
    WriteContent = 0x8,
    Unlock = 0x10,
    ReadAcl = 0x20,
    ReadCurrentUserPrivilegeSet = 0x40,
    WriteAcl = 0x80,
    Bind = 0x100,
    Unbind = 0x200,
    All = 0x400,
};
Q_ENUM_NS(Privilege)
Q_DECLARE_FLAGS(Privileges, Privilege)

// The error numbers of the library's jobs (job->error()).
enum ErrorNumber : int {
    NoError = 0,
    // 300-309: any request
    ErrRequest = 300,
    ErrNoMultiget = 301,
    ErrServerUnrecoverable = 302,
    // The answer arrived but is no multistatus this job can read (not XML,
    // cut off, an HTML page): its results would be guesses, so none are given.
    ErrAnswerUnreadable = 303,
    // The answer holds more responses than DavJobBase::maximumResponses():
    // a server that lists without end. The request was stopped; nothing of
    // the answer is used. The internal error text is the bound.
    ErrAnswerTooLong = 304,
    // 310-319: collection deletion
    ErrCollectionDelete = 310,
    // 320-329: collection discovery
    ErrCollectionFetch = 320,
    ErrCollectionFetchQueryFocus = 321,
    ErrCollectionFetchQueryInvalid = 322,
    // 330-339: collection property changes
    ErrCollectionModify = 330,
    ErrCollectionModifyNoProperties = 331,
    ErrCollectionModifyResponse = 332,
    // 340-349: service discovery (RFC 6764)
    // The well-known URI sent discovery to another origin, where the
    // credentials given for the URL are not sent; the internal error text
    // is that origin's URL (without user information).
    ErrServiceElsewhere = 340,
    // The DNS lookup of the service records failed (no answer, a refusal, an
    // unreadable answer); a domain without records is no failure. The
    // internal error text names the record and the resolver's reason.
    ErrServiceLookup = 341,
    // 350-359: collection creation
    ErrCollectionCreate = 350,
    // Something exists at the URL already (RFC 4918, 9.3.1: 405; or the
    // DAV:resource-must-be-null precondition); it was left as it is.
    ErrCollectionExists = 351,
    // The collection was made, but not every property was set (the server
    // refused some, or the PROPPATCH after a plain MKCOL failed).
    ErrCollectionCreateProperties = 352,
    // The protocol has no way to create a collection (GroupDAV).
    ErrCollectionCreateNotSupported = 353,
    // 400-409: item creation
    ErrItemCreate = 400,
    // 410-419: item deletion
    ErrItemDelete = 410,
    // 420-429: item modification
    ErrItemModify = 420,
    // 430-439: item listing
    ErrItemList = 430,
    ErrItemListMimeTypes = 431,
    // 440-449: incremental listing and queries; a caller falls back to a
    // full listing on the first two.
    // The sync token is unknown to the server or expired (RFC 6578, 3.2,
    // DAV:valid-sync-token): list everything again with an empty token.
    ErrSyncTokenInvalid = 440,
    // The collection has no sync-collection REPORT (403, 405 or 501, or an
    // answer without a new token).
    ErrSyncNotSupported = 441,
    // The protocol has no query that lists items with their data (GroupDAV).
    ErrItemsQueryNotSupported = 442,
    // The server announced more changes to come (507) in more rounds than
    // DavSyncCollectionJob::maximumRounds(); the internal error text is the
    // number of rounds.
    ErrSyncTooManyRounds = 443,
    // 450-459: free-busy queries
    ErrFreeBusy = 450,
    // The calendar has no free-busy-query REPORT: the server refused it or
    // answered with something else (a listing) instead of a VFREEBUSY.
    ErrFreeBusyNotSupported = 451,
    // A VFREEBUSY came, but it is cut off or holds a period that cannot be
    // read; no busy time is given rather than too little.
    ErrFreeBusyUnreadable = 452,
};
Q_ENUM_NS(ErrorNumber)

} // namespace Quenor

Q_DECLARE_OPERATORS_FOR_FLAGS(Quenor::Privileges)
