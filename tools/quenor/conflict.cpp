/*
 * Tells the user that a write met a different version on the server: first the error text, then
 * the server's copy as far as it is known. session.json() selects between one JSON document and
 * plain text.
 */
#include "conflict.h"

#include "exitcodes.h"
#include "formatting.h"
#include "output.h"
#include "session.h"

#include <Quenor/displaytext.h>

using namespace Qt::StringLiterals;

int reportConflict(Session &session, const QString &errorText, const Quenor::DavItem &serverCopy)
{
    Output::error(errorText);
    // An etag alone is enough to count as a copy, so an item with an empty body is still shown;
    // only when both are empty is it reported as not fetched.
    const bool haveCopy = !serverCopy.data().isEmpty() || !serverCopy.etag().isEmpty();
    if (session.json()) {
        QJsonObject document { { u"conflict"_s, true }, { u"error"_s, errorText } };
        if (haveCopy)
            document[u"serverItem"_s] = Formatting::itemJson(serverCopy, true);
        Output::json(document);
    } else if (haveCopy) {
        Output::info(u"The server's copy (etag %1) follows:"_s.arg(
            Quenor::DisplayText::singleLine(serverCopy.etag())));
        Output::raw(serverCopy.data());
    } else {
        Output::info(u"The server's copy could not be fetched."_s);
    }
    return ExitConflict;
}
