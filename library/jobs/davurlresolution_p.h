// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/davurl.h>
#include <Quenor/quenor_export.h>

#include <QString>
#include <QUrl>

namespace Quenor {

// The URL an href or a Location header names, seen from `base` (the URL the
// request went to). An absolute path replaces the path of `base`; a full
// URL stands for itself; any other text is a relative reference and is
// resolved against `base` (RFC 3986, 5.2; RFC 4918, 8.3). Surrounding white
// space is ignored.
QUENOR_TESTS_EXPORT QUrl resolveDavReference(const QUrl &base, const QString &text);

// Whether credentials given for `from` may be sent to `to`: the same scheme,
// host and port, or the https form of the same host and port.
QUENOR_TESTS_EXPORT bool mayCarryCredentials(const QUrl &from, const QUrl &to);

// Whether going from `from` to `to` leaves TLS behind (https to http).
QUENOR_TESTS_EXPORT bool isTlsDowngrade(const QUrl &from, const QUrl &to);

// `target` with the user name and password of `credentials` when they may go
// there (see mayCarryCredentials), otherwise with no user information.
QUENOR_TESTS_EXPORT QUrl withCredentialsOf(const QUrl &target, const QUrl &credentials);

// The URL an href names (resolveDavReference), without user information;
// putCredentials() adds the configured ones where they may go
// (mayCarryCredentials): a principal or home set on another origin is
// asked without them, as curl does.
QUENOR_TESTS_EXPORT QUrl urlFromHref(const QUrl &base, const QString &href);
QUENOR_TESTS_EXPORT void putCredentials(QUrl &url, const QUrl &configured);

/*
 * The URLs the hrefs of one answer name, seen from `base`, without user
 * information and then given credentials by `rule` (withCredentialsOf, or
 * urlFromHref followed by putCredentials). An href that is an absolute
 * path, as servers write them, differs from `base` in its path only: the
 * scheme, host, port and credentials are worked out once per answer, and
 * each such href costs a QUrl copy and a path. The URLs are the same as
 * the rule applied to each href on its own.
 */
class QUENOR_TESTS_EXPORT HrefResolver
{
public:
    enum Rule { WithCredentialsOf, PutCredentials };

    HrefResolver(const QUrl &base, const QUrl &configured, Rule rule);
    QUrl resolve(const QString &href) const;
    // The same URL as a DavUrl spoken to with `protocol`. One from an
    // absolute path keeps this resolver's origin and the path, not a QUrl
    // of its own, until its URL is asked for.
    DavUrl resolveDavUrl(const QString &href, Protocol protocol) const;

private:
    QUrl withCredentials(const QUrl &target) const;

    QUrl base;
    QUrl configured;
    Rule rule;
    QUrl sameOrigin; // base without its user information, with the rule's
    QString basePath; // sameOrigin.path(QUrl::FullyEncoded)
};

} // namespace Quenor
