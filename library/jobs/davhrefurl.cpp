/*
 * Turns hrefs from server answers into URLs and supplies the login for them. No URL made here
 * keeps user information, so a caller that sends a request adds it afterwards with
 * putCredentials().
 */
#include "jobs/davhrefurl_p.h"

using namespace Qt::StringLiterals;

namespace Quenor {

QUrl urlFromHref(const QUrl &base, const QString &href)
{
    const QString text = href.trimmed();
    QUrl location = base.adjusted(QUrl::RemoveUserInfo);
    // Set as a path, not resolved, so a '?' or '#' in it stays part of the path.
    if (text.startsWith(u'/')) {
        location.setPath(text, QUrl::TolerantMode);
        return location;
    }
    const QUrl parsed(text, QUrl::TolerantMode);
    if (!parsed.isRelative()) {
        return parsed.adjusted(QUrl::RemoveUserInfo);
    }
    return location.resolved(parsed);
}

void putCredentials(QUrl &url, const QUrl &configured)
{
    // Read decoded and written back in DecodedMode, so a password with '%' or '@' arrives
    // unchanged.
    const QString user = configured.userName(QUrl::FullyDecoded);
    const QString password = configured.password(QUrl::FullyDecoded);
    if (user.isEmpty() && password.isEmpty()) {
        return;
    }
    if (configured.scheme().compare("https"_L1, Qt::CaseInsensitive) == 0
        && url.scheme().compare("https"_L1, Qt::CaseInsensitive) != 0) {
        return;
    }
    url.setUserName(user, QUrl::DecodedMode);
    url.setPassword(password, QUrl::DecodedMode);
}

} // namespace Quenor
