#pragma once

// -v and -vv: the transfer layer's record of every request, on stderr.
namespace RequestLog {

// One line per request, "METHOD URL STATUS BYTES TIME"; with `details` also
// the headers (secrets masked by the transfer layer) and up to 2 KiB of
// each body.
void install(bool details);

} // namespace RequestLog
