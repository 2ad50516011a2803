#include "orvelheaders_p.h"

namespace OrvelIO {

namespace {

// RFC 9110, 5.6.2: token characters.
bool isToken(const QByteArray &name)
{
    if (name.isEmpty()) {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

bool isFieldValue(const QByteArray &value)
{
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) {
            return false;
        }
    }
    return true;
}

HeaderLines parseHeaderLines(const QString &lines)
{
    HeaderLines result;
    const QList<QByteArray> parts = lines.toUtf8().split('\n');
    for (QByteArray line : parts) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            continue;
        }
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (!isToken(name) || !isFieldValue(value)) {
            continue;
        }
        result.append({ name, value });
    }
    return result;
}

} // namespace OrvelIO
