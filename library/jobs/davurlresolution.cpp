// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "jobs/davurlresolution_p.h"
#include "values/davurl_p.h"

using namespace Qt::StringLiterals;

namespace Quenor {

QUrl resolveDavReference(const QUrl &base, const QString &text)
{
    // Pretty-printed answers may wrap the href in white space.
    const QString reference = text.trimmed();
    if (reference.startsWith(u'/')) {
        QUrl url = base;
        url.setPath(reference, QUrl::TolerantMode);
        return url;
    }
    const QUrl parsed(reference, QUrl::TolerantMode);
    if (parsed.isValid() && !parsed.scheme().isEmpty()) {
        return QUrl::fromUserInput(reference);
    }
    // A relative reference such as "item.ics": taking it for a host name
    // would send the item (and its credentials) to an unrelated server.
    return base.resolved(parsed);
}

static int effectivePort(const QUrl &url)
{
    const QString scheme = url.scheme();
    return url.port(scheme == "https"_L1 ? 443 : scheme == "http"_L1 ? 80 : -1);
}

bool mayCarryCredentials(const QUrl &from, const QUrl &to)
{
    if (from.host().compare(to.host(), Qt::CaseInsensitive) != 0) {
        return false;
    }
    const QString fromScheme = from.scheme().toLower();
    const QString toScheme = to.scheme().toLower();
    if (fromScheme == toScheme) {
        return effectivePort(from) == effectivePort(to);
    }
    // An upgrade to TLS on the same host and port (e.g. 8443 to 8443, or
    // both on their default ports).
    return fromScheme == "http"_L1 && toScheme == "https"_L1 && from.port() == to.port();
}

bool isTlsDowngrade(const QUrl &from, const QUrl &to)
{
    return from.scheme().compare("https"_L1, Qt::CaseInsensitive) == 0
        && to.scheme().compare("https"_L1, Qt::CaseInsensitive) != 0;
}

QUrl withCredentialsOf(const QUrl &target, const QUrl &credentials)
{
    QUrl url = target;
    url.setUserInfo(QString());
    if (!credentials.userInfo().isEmpty() && mayCarryCredentials(credentials, target)) {
        url.setUserName(credentials.userName(QUrl::FullyDecoded), QUrl::DecodedMode);
        const QString password = credentials.password(QUrl::FullyDecoded);
        if (!password.isEmpty()) {
            url.setPassword(password, QUrl::DecodedMode);
        }
    }
    return url;
}

QUrl urlFromHref(const QUrl &base, const QString &href)
{
    return resolveDavReference(base, href).adjusted(QUrl::RemoveUserInfo);
}

void putCredentials(QUrl &url, const QUrl &configured)
{
    const QString user = configured.userName(QUrl::FullyDecoded);
    const QString password = configured.password(QUrl::FullyDecoded);
    if ((user.isEmpty() && password.isEmpty()) || !mayCarryCredentials(configured, url)) {
        return;
    }
    url.setUserName(user, QUrl::DecodedMode);
    url.setPassword(password, QUrl::DecodedMode);
}

HrefResolver::HrefResolver(const QUrl &base, const QUrl &configured, Rule rule)
    : base(base), configured(configured), rule(rule)
{
    // An absolute path keeps the scheme, host and port of `base`, which is
    // all the credential rules look at.
    sameOrigin = withCredentials(base.adjusted(QUrl::RemoveUserInfo));
    basePath = sameOrigin.path(QUrl::FullyEncoded);
}

QUrl HrefResolver::withCredentials(const QUrl &target) const
{
    if (rule == WithCredentialsOf) {
        return withCredentialsOf(target, configured);
    }
    QUrl url = target;
    putCredentials(url, configured);
    return url;
}

QUrl HrefResolver::resolve(const QString &href) const
{
    const QString reference = href.trimmed();
    if (reference.startsWith(u'/')) {
        QUrl url = sameOrigin;
        url.setPath(reference, QUrl::TolerantMode);
        return url;
    }
    return withCredentials(urlFromHref(base, reference));
}

DavUrl HrefResolver::resolveDavUrl(const QString &href, Protocol protocol) const
{
    const QString reference = href.trimmed();
    if (reference.startsWith(u'/')) {
        // An item right below the request's path keeps only what follows it.
        if (reference.size() > basePath.size() && !basePath.isEmpty() && reference.startsWith(basePath)
            && reference.at(basePath.size()) != u'/') {
            return DavUrlPrivate::withPathBelow(sameOrigin, reference.mid(basePath.size()), protocol);
        }
        return DavUrlPrivate::withPath(sameOrigin, reference, protocol);
    }
    return DavUrl(withCredentials(urlFromHref(base, reference)), protocol);
}

} // namespace Quenor
