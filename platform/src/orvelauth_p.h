#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QUrl>

namespace OrvelIO {

// Whether credentials given for `original` may go to `target`: the same
// scheme, host and port, or the https upgrade of the same host (same port,
// or 80 to 443).
bool mayReceiveCredentials(const QUrl &original, const QUrl &target);

// "Basic ..." for the URL's user name and password (RFC 7617, UTF-8).
QByteArray basicAuthorization(const QUrl &url);

// A key that tells one set of credentials from another without holding them
// in the clear; empty when the URL has no user name.
QByteArray credentialIdentity(const QUrl &url);

// One challenge of a WWW-Authenticate field (RFC 9110, 11.6.1): the scheme in
// lower case and its parameters, names in lower case, quoted values unquoted.
struct Challenge
{
    QByteArray scheme;
    QHash<QByteArray, QByteArray> parameters;
};

// Every challenge of a WWW-Authenticate value; several fields may arrive
// joined by ", ".
QList<Challenge> parseChallenges(const QByteArray &value);

// The Authorization value for a request of `method` to `target` (user
// information of `credentials`) from what the origin asked for before: its
// Digest challenge (nc counted up) or Basic. Without a remembered scheme,
// Basic over https only; empty otherwise.
QByteArray authorizationFor(const QUrl &credentials, const QUrl &target, const QByteArray &method);

// A 401 with `wwwAuthenticate` from `target`. `answered`: the request already
// sent credentials made for a challenge of this exchange. Returns whether to
// send the request again: a first challenge is remembered for the origin and
// answered; a Digest challenge with stale=true after an answer is taken up
// once (`staleRetried`); anything else means the credentials are wrong, and
// the origin's scheme is forgotten.
bool takeChallenge(const QUrl &credentials, const QUrl &target, const QByteArray &wwwAuthenticate,
    bool answered, bool &staleRetried);

// The Digest Authorization value (RFC 7616, 3.4) for one challenge; `nc` is
// the count of requests made with its nonce, `cnonce` the client nonce.
// Empty when the challenge asks for an algorithm or qop not supported.
QByteArray digestAuthorization(const Challenge &challenge, const QUrl &credentials, const QByteArray &method,
    const QByteArray &uri, quint32 nc, const QByteArray &cnonce);

// Bearer tokens (RFC 6750) as setBearerToken() registered them.
// The token for a request to `target`; empty when none is set for its origin.
QByteArray bearerTokenFor(const QUrl &target);
// Whether a token goes with the first request to `target`: over https, or
// once the origin asked for Bearer.
bool sendsBearerAtOnce(const QUrl &target);
void rememberBearerChallenge(const QUrl &target);
// After `refused` was refused by `target`: the token to try instead (one set
// meanwhile, or a fresh one from the refresher); empty when there is none.
QByteArray freshBearerToken(const QUrl &target, const QByteArray &refused);
// The network manager identity of the requests that carry the token of
// `target`'s origin.
QByteArray bearerIdentity(const QUrl &target);
// Replaces every token the thread's registrations held in `text` with "***".
void maskTokens(QString &text);
// The same in a body, and the password of `url` in the forms a server may
// quote it (as it is, percent-encoded, in a Basic credential).
void maskSecrets(QByteArray &bytes, const QUrl &url);
// RFC 6750, 2.1: b64token.
bool isBearerToken(const QByteArray &token);
// Whether a WWW-Authenticate value offers `scheme` (lower case).
bool offersScheme(const QByteArray &wwwAuthenticate, const QByteArray &scheme);

} // namespace OrvelIO
