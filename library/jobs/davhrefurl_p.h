#pragma once

#include <Quenor/quenor_export.h>

#include <QString>
#include <QUrl>

namespace Quenor {

// The URL an href in a multistatus answer names, without user information.
// An absolute path replaces the path of `base`, an absolute URI stands for
// itself, anything else is resolved against `base` (RFC 4918, 8.3;
// RFC 3986, 5.2). Surrounding white space is ignored.
QUENOR_TESTS_EXPORT QUrl urlFromHref(const QUrl &base, const QString &href);

// Gives `url` the user name and password of `configured`. Credentials never
// travel from an https URL to one that is not https.
QUENOR_TESTS_EXPORT void putCredentials(QUrl &url, const QUrl &configured);

} // namespace Quenor
