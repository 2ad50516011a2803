// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "orvelauth_p.h"

#include <Orvel/orvelio.h>

#include <QCryptographicHash>
#include <QMap>
#include <QRandomGenerator>

using namespace Qt::StringLiterals;

namespace OrvelIO {

namespace {

int effectivePort(const QUrl &url)
{
    return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
}

bool isHttps(const QUrl &url)
{
    return url.scheme().compare("https"_L1, Qt::CaseInsensitive) == 0;
}

// What one origin asked one account for.
struct OriginScheme
{
    // False means Basic, so a default-constructed OriginScheme is a remembered Basic origin.
    bool digest = false;
    Challenge challenge; // Digest only
    // Number of requests signed with the current nonce. authorizationFor() increments it before
    // use, so the first request sends 1.
    quint32 nc = 0;
};

// Holds, for each account and origin, the scheme to answer with: takeChallenge(),
// rememberCredentialsWanted() and restoreCredentialSchemes() fill it, authorizationFor() reads it.
// Each thread has its own table, so no lock is needed, but a challenge learned in one thread is
// unknown in the others.
QHash<QByteArray, OriginScheme> &rememberedSchemes()
{
    thread_local QHash<QByteArray, OriginScheme> schemes;
    return schemes;
}

QByteArray originKey(const QUrl &credentials, const QUrl &target)
{
    return credentialIdentity(credentials) + ' ' + target.scheme().toLower().toLatin1() + "://"
        + target.host().toLower().toUtf8() + ':' + QByteArray::number(effectivePort(target));
}

// '=', ',', '"', '/' and blanks are not in the set; parseChallenges() relies on that to stop at
// the end of a name or an unquoted value.
bool isTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

// RFC 7616, 3.4.6: the algorithms this side can compute.
QCryptographicHash::Algorithm hashOf(const QByteArray &algorithm, bool &known, bool &session)
{
    // "MD5-sess" becomes "MD5-SESS"; chopping the five characters of the suffix leaves "MD5". A
    // missing algorithm also means MD5.
    const QByteArray name = algorithm.toUpper();
    session = name.endsWith("-SESS");
    const QByteArray base = session ? name.chopped(5) : name;
    known = true;
    if (base.isEmpty() || base == "MD5") {
        return QCryptographicHash::Md5;
    }
    if (base == "SHA-256") {
        return QCryptographicHash::Sha256;
    }
    // The returned MD5 is only a filler here; callers must look at `known` first.
    known = false;
    return QCryptographicHash::Md5;
}

// Gatekeeper for both takeChallenge() and digestAuthorization(): a challenge that passes has a
// computable algorithm, a nonce, and either no qop or one that includes "auth".
bool isUsableDigest(const Challenge &challenge)
{
    bool known = false;
    bool session = false;
    hashOf(challenge.parameters.value("algorithm"), known, session);
    if (!known || challenge.parameters.value("nonce").isEmpty()) {
        return false;
    }
    // RFC 7616, 3.3: qop "auth" (auth-int would need the body hashed); no qop
    // is the older RFC 2069 form.
    const QByteArray qop = challenge.parameters.value("qop");
    if (qop.isEmpty()) {
        return true;
    }
    // qop is a list: "auth-int, auth" is accepted for its second option, "auth-int" alone is not.
    for (const QByteArray &option : qop.split(',')) {
        if (option.trimmed().toLower() == "auth") {
            return true;
        }
    }
    return false;
}

// Builds an HTTP quoted-string. Unescaped, a quote in a user name or realm would end the parameter
// early.
QByteArray quoted(const QByteArray &value)
{
    QByteArray out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + '"';
}

// One setBearerToken() registration.
struct BearerEntry
{
    QUrl origin;
    QByteArray token;
    TokenRefresher refresh;
    bool challenged = false; // the origin asked for Bearer (what plain http waits for)
    QByteArrayList earlier; // tokens it held before, still kept out of texts
};

// One list per thread, like rememberedSchemes(): a token registered in one thread is not seen by
// requests in another.
QList<BearerEntry> &bearerEntries()
{
    thread_local QList<BearerEntry> entries;
    return entries;
}

// The first registration that may be sent to `target` wins, which includes an http registration
// for an https target on the same host. The pointer leads into the list, so it must not be used
// after the list gains or loses entries.
BearerEntry *bearerEntryFor(const QUrl &target)
{
    for (BearerEntry &entry : bearerEntries()) {
        if (mayReceiveCredentials(entry.origin, target)) {
            return &entry;
        }
    }
    return nullptr;
}

QByteArray requestTarget(const QUrl &url)
{
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    return target.isEmpty() ? QByteArray("/") : target;
}

} // namespace

// The central rule for where secrets may go: the same host, and either the same scheme and port or
// a step up from http to https. Password and bearer code both depend on it, so loosening it widens
// both.
bool mayReceiveCredentials(const QUrl &original, const QUrl &target)
{
    if (original.host().compare(target.host(), Qt::CaseInsensitive) != 0) {
        return false;
    }
    const QString from = original.scheme().toLower();
    const QString to = target.scheme().toLower();
    const int fromPort = effectivePort(original);
    const int toPort = effectivePort(target);
    if (from == to) {
        return fromPort == toPort;
    }
    if (from == QLatin1String("http") && to == QLatin1String("https")) {
        return fromPort == toPort || (fromPort == 80 && toPort == 443);
    }
    // Reached by https to http among others, so a redirect cannot move credentials onto an
    // unencrypted connection.
    return false;
}

QByteArray basicAuthorization(const QUrl &url)
{
    // Percent-encoding belongs to the URL, not to the account: a user written as "a%40b" must be
    // sent as "a@b".
    const QByteArray pair
        = url.userName(QUrl::FullyDecoded).toUtf8() + ':' + url.password(QUrl::FullyDecoded).toUtf8();
    return "Basic " + pair.toBase64();
}

// Tells accounts apart without keeping the password in a key. It is empty when the URL names no
// user, even if it has a password.
QByteArray credentialIdentity(const QUrl &url)
{
    if (url.userName().isEmpty()) {
        return QByteArray();
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(url.userName(QUrl::FullyDecoded).toUtf8());
    // The zero byte separates the two parts; without it user "ab" with password "c" would hash
    // like "a" with "bc".
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(url.password(QUrl::FullyDecoded).toUtf8());
    return hash.result().toHex();
}

// Splits a header value that may hold several challenges. Commas separate both challenges and
// parameters, so the '=' decides: in `Digest realm="a", nonce="b", Basic realm="c"` the names
// realm and nonce are followed by '=' and join Digest, while Basic is not and opens a new
// challenge. Scheme and parameter names are lower-cased; values stay as sent.
QList<Challenge> parseChallenges(const QByteArray &value)
{
    QList<Challenge> challenges;
    const qsizetype n = value.size();
    qsizetype i = 0;
    auto skipSpace = [&] {
        while (i < n && (value.at(i) == ' ' || value.at(i) == '\t')) {
            ++i;
        }
    };
    auto token = [&] {
        const qsizetype start = i;
        while (i < n && isTokenChar(value.at(i))) {
            ++i;
        }
        return value.mid(start, i - start);
    };
    while (i < n) {
        skipSpace();
        if (i < n && value.at(i) == ',') {
            ++i;
            continue;
        }
        const QByteArray name = token();
        if (name.isEmpty()) {
            // The index has to advance here, or the loop would never end on a character that
            // starts no token.
            ++i; // not a token (a token68's '/', say): skip it
            continue;
        }
        skipSpace();
        if (i >= n || value.at(i) != '=') {
            challenges.append(Challenge { name.toLower(), {} });
            continue;
        }
        ++i;
        skipSpace();
        QByteArray parameter;
        if (i < n && value.at(i) == '"') {
            ++i;
            while (i < n && value.at(i) != '"') {
                // A backslash makes the next character literal, so \" adds a quote to the value
                // instead of ending it.
                if (value.at(i) == '\\' && i + 1 < n) {
                    ++i;
                }
                parameter += value.at(i);
                ++i;
            }
            // Steps over the closing quote. If the quote was never closed the index ends up past
            // n, which is why the bounds tests use < and >= rather than equality.
            ++i;
        } else if (i < n && value.at(i) == '=') {
            // The padding of a token68 ("Negotiate abc=="): no parameter.
            while (i < n && value.at(i) == '=') {
                ++i;
            }
            continue;
        } else {
            parameter = token();
        }
        // A parameter that comes before any scheme name has no owner and is dropped.
        if (!challenges.isEmpty()) {
            challenges.last().parameters.insert(name.toLower(), parameter);
        }
    }
    return challenges;
}

// Returns the whole header value, or an empty array for a challenge isUsableDigest() rejects. The
// caller must raise `nc` for each request that reuses a nonce, and `uri` must be the target as
// sent, since the server recomputes the hash from it.
QByteArray digestAuthorization(const Challenge &challenge, const QUrl &credentials, const QByteArray &method,
    const QByteArray &uri, quint32 nc, const QByteArray &cnonce)
{
    if (!isUsableDigest(challenge)) {
        return QByteArray();
    }
    bool known = false;
    bool session = false;
    // `known` needs no test: isUsableDigest() has already turned away unknown algorithms.
    const QCryptographicHash::Algorithm algorithm
        = hashOf(challenge.parameters.value("algorithm"), known, session);
    auto h = [algorithm](const QByteArray &data) {
        return QCryptographicHash::hash(data, algorithm).toHex();
    };
    const QByteArray user = credentials.userName(QUrl::FullyDecoded).toUtf8();
    const QByteArray realm = challenge.parameters.value("realm");
    const QByteArray nonce = challenge.parameters.value("nonce");
    // Any qop that gets this far includes "auth", so being non-empty is enough.
    const bool qopAuth = !challenge.parameters.value("qop").isEmpty();
    // Eight hex digits: 1 becomes "00000001", 26 becomes "0000001a". The same text is hashed and
    // sent.
    const QByteArray ncText = QByteArray::number(nc, 16).rightJustified(8, '0');

    QByteArray ha1 = h(user + ':' + realm + ':' + credentials.password(QUrl::FullyDecoded).toUtf8());
    // The session variants hash the account's digest once more with both nonces.
    if (session) {
        ha1 = h(ha1 + ':' + nonce + ':' + cnonce);
    }
    const QByteArray ha2 = h(method + ':' + uri);
    const QByteArray response = qopAuth ? h(ha1 + ':' + nonce + ':' + ncText + ':' + cnonce + ":auth:" + ha2)
                                        : h(ha1 + ':' + nonce + ':' + ha2);

    QByteArray header = "Digest username=" + quoted(user) + ", realm=" + quoted(realm)
        + ", nonce=" + quoted(nonce) + ", uri=" + quoted(uri) + ", response=" + quoted(response);
    // Echoed as the server spelled it, any "-sess" included, and only if it was sent.
    if (challenge.parameters.contains("algorithm")) {
        header += ", algorithm=" + challenge.parameters.value("algorithm");
    }
    if (challenge.parameters.contains("opaque")) {
        header += ", opaque=" + quoted(challenge.parameters.value("opaque"));
    }
    if (qopAuth) {
        header += ", qop=auth, nc=" + ncText + ", cnonce=" + quoted(cnonce);
    }
    return header;
}

// Chooses the header to send before any answer to this request is known. An empty result means
// sending without credentials; takeChallenge() can then record a scheme, and the next call uses
// it.
QByteArray authorizationFor(const QUrl &credentials, const QUrl &target, const QByteArray &method)
{
    if (credentials.userName().isEmpty()) {
        return QByteArray();
    }
    auto &schemes = rememberedSchemes();
    const auto it = schemes.find(originKey(credentials, target));
    if (it == schemes.end()) {
        // Servers that need credentials up front (and would otherwise show a
        // public view) are served over TLS; plain http waits for a challenge.
        return isHttps(target) ? basicAuthorization(credentials) : QByteArray();
    }
    if (!it->digest) {
        return basicAuthorization(credentials);
    }
    // Sixteen random bytes, written as 32 hex digits, make a new client nonce for each request.
    quint64 random[2];
    QRandomGenerator::system()->fillRange(random);
    const QByteArray cnonce = QByteArray(reinterpret_cast<const char *>(random), sizeof random).toHex();
    // The increment goes through the iterator into the remembered entry, so the count carries on
    // with the next request.
    return digestAuthorization(it->challenge, credentials, method, requestTarget(target), ++it->nc, cnonce);
}

// Returns true when the request is worth repeating with a header from authorizationFor().
// `staleRetried` belongs to the caller and has to persist across the attempts of one request,
// because it limits stale retries to one.
bool takeChallenge(const QUrl &credentials, const QUrl &target, const QByteArray &wwwAuthenticate,
    bool answered, bool &staleRetried)
{
    if (credentials.userName().isEmpty()) {
        return false;
    }
    const QList<Challenge> challenges = parseChallenges(wwwAuthenticate);
    // RFC 7616, 3.7: prefer the strongest scheme offered; never Basic where
    // Digest is possible.
    const Challenge *digest = nullptr;
    bool basic = false;
    for (const Challenge &challenge : challenges) {
        if (challenge.scheme == "digest" && isUsableDigest(challenge)) {
            // MD5 followed by SHA-256 picks the second; SHA-256 followed by MD5 keeps the first.
            // The pointer leads into `challenges`, which outlives the copy made below.
            const bool stronger = digest && digest->parameters.value("algorithm").toUpper().startsWith("MD5")
                && challenge.parameters.value("algorithm").toUpper().startsWith("SHA-256");
            if (!digest || stronger) {
                digest = &challenge;
            }
        } else if (challenge.scheme == "basic") {
            basic = true;
        }
    }
    auto &schemes = rememberedSchemes();
    const QByteArray key = originKey(credentials, target);
    if (answered) {
        const bool stale = digest && digest->parameters.value("stale").toLower() == "true";
        // Credentials that were already tried get another chance only when the server says the
        // nonce had expired. Otherwise the account was refused, and the scheme is forgotten so
        // that later requests do not build on it.
        if (!stale || staleRetried) {
            schemes.remove(key);
            return false;
        }
        staleRetried = true;
    } else if (!digest && !basic) {
        return false;
    }
    // Starts with nc at 0, since the count belongs to the nonce being replaced.
    OriginScheme scheme;
    scheme.digest = digest != nullptr;
    if (digest) {
        scheme.challenge = *digest;
    }
    schemes.insert(key, scheme);
    return true;
}

// Returns whether there are credentials that may go to the answering origin, and on plain http
// prepares for them to be sent with the next request. An empty `answeredBy` stands for `url`
// itself.
bool rememberCredentialsWanted(const QUrl &url, const QUrl &answeredBy)
{
    const QUrl target = answeredBy.isEmpty() ? url.adjusted(QUrl::RemoveUserInfo) : answeredBy;
    if (!mayReceiveCredentials(url, target)) {
        return false;
    }
    // A registered bearer token takes precedence over the user in the URL.
    if (BearerEntry *entry = bearerEntryFor(target); entry && !entry->token.isEmpty()) {
        entry->challenged = true;
        return true;
    }
    if (url.userName().isEmpty()) {
        return false;
    }
    // Over https Basic goes at once anyway; a scheme asked for before stays.
    auto &schemes = rememberedSchemes();
    const QByteArray key = originKey(url, target);
    // Over plain http authorizationFor() sends nothing for an unknown origin; the default entry
    // makes it send Basic. An existing entry is kept, because it may hold a Digest nonce and its
    // count.
    if (!isHttps(target) && !schemes.contains(key)) {
        schemes.insert(key, OriginScheme {});
    }
    return true;
}

// Exports what this thread learned about one account as origin to scheme name, without password,
// nonce or count. restoreCredentialSchemes() takes the same form back.
QMap<QString, QString> credentialSchemes(const QUrl &credentials)
{
    QMap<QString, QString> schemes;
    const QByteArray identity = credentialIdentity(credentials);
    if (identity.isEmpty())
        return schemes;
    const QByteArray prefix = identity + ' ';
    const auto &remembered = rememberedSchemes();
    for (auto it = remembered.cbegin(); it != remembered.cend(); ++it) {
        if (!it.key().startsWith(prefix))
            continue;
        // "scheme://host:port" as originKey() made it; a URL again (an IPv6
        // host in brackets).
        const QString origin = QString::fromUtf8(it.key().mid(prefix.size()));
        const qsizetype colon = origin.lastIndexOf(u':');
        const qsizetype start = origin.indexOf("://"_L1);
        QUrl url;
        url.setScheme(origin.left(start));
        url.setHost(origin.mid(start + 3, colon - start - 3));
        url.setPort(origin.mid(colon + 1).toInt());
        schemes.insert(url.toString(), it->digest ? u"digest"_s : u"basic"_s);
    }
    return schemes;
}

// Keys come from the caller, so each must be a valid http or https URL that these credentials may
// go to; others are skipped.
void restoreCredentialSchemes(const QUrl &credentials, const QMap<QString, QString> &schemes)
{
    if (credentials.userName().isEmpty())
        return;
    auto &remembered = rememberedSchemes();
    for (auto it = schemes.cbegin(); it != schemes.cend(); ++it) {
        // Digest needs the server's fresh nonce: its first request waits.
        if (it.value() != "basic"_L1)
            continue;
        const QUrl origin(it.key(), QUrl::StrictMode);
        const QString scheme = origin.scheme().toLower();
        if (!origin.isValid() || origin.host().isEmpty() || (scheme != "http"_L1 && scheme != "https"_L1)
            || !mayReceiveCredentials(credentials, origin))
            continue;
        const QByteArray key = originKey(credentials, origin);
        // What was learned in this thread wins over the restored value.
        if (!remembered.contains(key))
            remembered.insert(key, OriginScheme {});
    }
}

// Replaces the registration for exactly this scheme, host and port; an empty token without a
// refresher just removes it. An empty token with a refresher is kept, and freshBearerToken() can
// fill it later.
void setBearerToken(const QUrl &origin, const QByteArray &token, const TokenRefresher &refresh)
{
    QList<BearerEntry> &entries = bearerEntries();
    const QUrl key
        = origin.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    QByteArrayList earlier;
    entries.removeIf([&key, &earlier](const BearerEntry &entry) {
        const bool same = entry.origin.scheme().compare(key.scheme(), Qt::CaseInsensitive) == 0
            && entry.origin.host().compare(key.host(), Qt::CaseInsensitive) == 0
            && effectivePort(entry.origin) == effectivePort(key);
        if (same) {
            // Replaced tokens move to the new entry, so maskTokens() and maskSecrets() still find
            // them in texts written later.
            earlier += entry.earlier;
            earlier.append(entry.token);
        }
        return same;
    });
    if (!token.isEmpty() || refresh) {
        // The challenged flag starts at false again, so a plain http origin has to ask for Bearer
        // once more.
        entries.append(BearerEntry { key, token, refresh, false, earlier });
    }
}

void clearBearerTokens()
{
    bearerEntries().clear();
}

QByteArray bearerTokenFor(const QUrl &target)
{
    const BearerEntry *entry = bearerEntryFor(target);
    return entry ? entry->token : QByteArray();
}

// The counterpart of the rule for passwords: https gets the token with the first request, http
// only after rememberBearerChallenge() or rememberCredentialsWanted() has noted a demand.
bool sendsBearerAtOnce(const QUrl &target)
{
    const BearerEntry *entry = bearerEntryFor(target);
    return entry && (entry->challenged || isHttps(target));
}

void rememberBearerChallenge(const QUrl &target)
{
    if (BearerEntry *entry = bearerEntryFor(target)) {
        entry->challenged = true;
    }
}

// `refused` is the token the server just rejected. An empty result means there is nothing new to
// try, so repeating the request would be pointless.
QByteArray freshBearerToken(const QUrl &target, const QByteArray &refused)
{
    const BearerEntry *entry = bearerEntryFor(target);
    if (!entry) {
        return QByteArray();
    }
    if (entry->token != refused) {
        return entry->token; // another request took a fresh one already
    }
    if (!entry->refresh) {
        return QByteArray();
    }
    // Copied because the refresher may call setBearerToken(), which would destroy the entry
    // holding the function while it runs.
    const TokenRefresher refresh = entry->refresh;
    const QByteArray fresh = refresh();
    // The refresher may have changed the registrations.
    BearerEntry *current = bearerEntryFor(target);
    // A refresher that hands back the refused token counts as a failure, which keeps callers from
    // retrying with it.
    if (!current || fresh.isEmpty() || fresh == refused) {
        return QByteArray();
    }
    current->earlier.append(current->token);
    current->token = fresh;
    return fresh;
}

void maskTokens(QString &text)
{
    for (const BearerEntry &entry : std::as_const(bearerEntries())) {
        // An empty search text must be skipped, as replacing it would insert asterisks between the
        // characters.
        for (const QByteArray &token : entry.earlier + QByteArrayList { entry.token }) {
            if (!token.isEmpty()) {
                text.replace(QString::fromLatin1(token), u"***"_s);
            }
        }
    }
}

// Works on raw bytes and, unlike maskTokens(), also covers the password in `url`.
void maskSecrets(QByteArray &bytes, const QUrl &url)
{
    QByteArrayList secrets;
    for (const BearerEntry &entry : std::as_const(bearerEntries())) {
        secrets += entry.earlier;
        secrets.append(entry.token);
    }
    const QString password = url.password(QUrl::FullyDecoded);
    if (!password.isEmpty()) {
        const QString user = url.userName(QUrl::FullyDecoded);
        // The password can show up in several spellings: "a/b" appears as is or as "a%2Fb". The
        // last entry is the payload basicAuthorization() sends, in which the plain password would
        // not be found.
        secrets += { password.toUtf8(), QUrl::toPercentEncoding(password),
            QUrl::toPercentEncoding(password).toLower(), QUrl::toPercentEncoding(password, "!$&'()*+,;=:@/"),
            (user + u':' + password).toUtf8().toBase64() };
    }
    for (const QByteArray &secret : std::as_const(secrets)) {
        if (!secret.isEmpty()) {
            bytes.replace(secret, "***");
        }
    }
}

// Built from the registered origin, not from `target`, so http and its https upgrade share one
// identity. The token is left out, so a refresh does not change it.
QByteArray bearerIdentity(const QUrl &target)
{
    const BearerEntry *entry = bearerEntryFor(target);
    if (!entry) {
        return QByteArray();
    }
    return "bearer " + entry->origin.scheme().toLower().toLatin1() + "://"
        + entry->origin.host().toLower().toUtf8() + ':' + QByteArray::number(effectivePort(entry->origin));
}

// Requires at least one token character and allows '=' only as padding at the end: "abc==" passes,
// while "", "==" and "a=b" fail.
bool isBearerToken(const QByteArray &token)
{
    qsizetype i = 0;
    while (i < token.size()
        && ((token.at(i) >= 'a' && token.at(i) <= 'z') || (token.at(i) >= 'A' && token.at(i) <= 'Z')
            || (token.at(i) >= '0' && token.at(i) <= '9')
            || QByteArrayView("-._~+/").contains(token.at(i)))) {
        ++i;
    }
    if (i == 0) {
        return false;
    }
    while (i < token.size() && token.at(i) == '=') {
        ++i;
    }
    return i == token.size();
}

// `scheme` must be lower case, because parseChallenges() lower-cases the names and the comparison
// is exact.
bool offersScheme(const QByteArray &wwwAuthenticate, const QByteArray &scheme)
{
    const QList<Challenge> challenges = parseChallenges(wwwAuthenticate);
    for (const Challenge &challenge : challenges) {
        if (challenge.scheme == scheme) {
            return true;
        }
    }
    return false;
}

} // namespace OrvelIO
