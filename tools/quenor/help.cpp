// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "help.h"

#include "output.h"

#include <QHash>

using namespace Qt::StringLiterals;

namespace {

// Option descriptions kept apart from the commands, so every command's page
// lists each of its options even where the command itself gives no text.
// "command:option" wins over "option".
const QHash<QString, QString> &descriptions()
{
    // Built on the first call and kept until the program ends. A key must spell the option exactly
    // as its CommandOption does, dashes included, with a bare colon after the command name. A
    // missing key raises no error: the option is then listed without a text. If a key is entered
    // twice, the later entry replaces the earlier one.
    static const QHash<QString, QString> texts = {
        // every command
        { u"--account"_s,
            u"use the account NAME of the config file (URL, user, password, folder, protocol)"_s },
        { u"--user"_s, u"log in as NAME"_s },
        { u"--password-file"_s, u"read the password from the first line of FILE"_s },
        { u"--password-command"_s,
            u"run CMD (no shell; write sh -c '...' for one) and take the first line it prints as the password"_s },
        { u"--bearer-command"_s,
            u"run CMD (no shell) and send the first line it prints as a bearer token; run once more when the "
            "server refuses the token"_s },
        { u"--cacert"_s,
            u"trust the certificate authorities in FILE (PEM) besides the system's; repeatable"_s },
        { u"--cert"_s,
            u"present the client certificate in FILE (PEM; intermediates and its key may follow)"_s },
        { u"--key"_s,
            u"the private key of --cert, in FILE (PEM, not encrypted; default: the --cert file)"_s },
        { u"--insecure"_s, u"do not check server certificates (said on stderr on every run)"_s },
        { u"--json"_s, u"print one JSON document on stdout instead of tables"_s },
        { u"--quiet"_s,
            u"print nothing on stdout and no notes on stderr, only errors, conflicts and warnings (for "
            u"cron); "
            "the exit status is the same"_s },
        { u"--config"_s,
            u"read the accounts from FILE instead of $XDG_CONFIG_HOME/quenor/config.ini (a missing FILE is "
            u"an "
            "error)"_s },
        { u"--timeout"_s, u"give up on a server that sends less than 1 KiB in SECONDS (default 60)"_s },
        { u"--max-size"_s, u"refuse answers larger than BYTES (default 268435456, 256 MiB)"_s },
        { u"--max-item-size"_s,
            u"take no item larger than BYTES; a larger one is a failed item (default 67108864, 64 MiB)"_s },
        { u"--max-responses"_s,
            u"refuse answers that list more than COUNT entries (default 1000000 items, 100000 collections)"_s },
        { u"--max-time"_s,
            u"give up on a request that takes longer than SECONDS in all (default: no limit)"_s },
        { u"--verbose"_s, u"log every request on stderr: METHOD URL STATUS BYTES TIME"_s },
        { u"-vv"_s,
            u"log requests with their headers (Authorization shown as ***) and up to 2 KiB of each body"_s },
        { u"--help"_s, u"print this help"_s },
        // per command
        { u"--protocol"_s, u"caldav, carddav or groupdav"_s },
        { u"discover:--protocol"_s,
            u"caldav, carddav or groupdav; repeat for several (default caldav and carddav)"_s },
        { u"discover:--dns-server"_s,
            u"ask the DNS server at ADDR (IPv4; port 53 unless :PORT) for the SRV and TXT records of "
            u"USER@DOMAIN "
            "(default: the system's resolver)"_s },
        { u"sync:--protocol"_s,
            u"caldav, carddav or groupdav; repeat for several (default caldav and carddav)"_s },
        { u"list:--protocol"_s,
            u"caldav, carddav or groupdav (default caldav, carddav with --type contact)"_s },
        { u"fetch:--protocol"_s, u"caldav or carddav (default caldav)"_s },
        { u"list:--start"_s, u"only items from this time on (20250101T000000Z or ISO 8601)"_s },
        { u"list:--end"_s, u"only items before this time"_s },
        { u"list:--type"_s, u"event, todo, journal or contact; repeat for several"_s },
        { u"put:--if-match"_s,
            u"replace the item only if the server still has ETAG (without: create, never overwrite)"_s },
        { u"put:--content-type"_s, u"the item's MIME type (default: guessed from the data)"_s },
        { u"delete:--if-match"_s, u"delete only if the server still has ETAG (default: its current etag)"_s },
        { u"set:--name"_s, u"the new display name"_s },
        { u"set:--color"_s, u"the new colour"_s },
        { u"set:--property"_s, u"set the property NAME in namespace NS to VALUE; repeatable"_s },
        { u"set:--remove"_s, u"remove the property NAME in namespace NS; repeatable"_s },
        { u"mkcol:--type"_s, u"calendar or addressbook"_s },
        { u"mkcol:--name"_s, u"the display name"_s },
        { u"mkcol:--description"_s, u"the description"_s },
        { u"mkcol:--color"_s, u"the colour, #RRGGBB or #RRGGBBAA"_s },
        { u"mkcol:--components"_s,
            u"the component types a calendar takes, comma-separated: VEVENT, VTODO, VJOURNAL, VFREEBUSY, "
            "VAVAILABILITY (default: the server's choice)"_s },
        { u"freebusy:--start"_s,
            u"from this time: ISO 8601 (2025-01-01T09:00:00Z; local time without an offset) or 20250101T090000Z"_s },
        { u"freebusy:--end"_s, u"until this time; after --start"_s },
        { u"freebusy:--attendee"_s,
            u"ask the scheduling outbox of the account's principal about this calendar user (mailto:...) "
            "instead; URL is then any URL of the account"_s },
        { u"principals:--name"_s, u"search by display name"_s },
        { u"principals:--address"_s, u"search by calendar user address (mailto:...)"_s },
        { u"principals:--property"_s,
            u"a property to show of each match; repeatable (default: display name and addresses)"_s },
        { u"sync:--read-only"_s,
            u"keep DIR a one-way mirror: local edits, new files and deletions are not sent (remembered for DIR)"_s },
        { u"sync:--two-way"_s,
            u"send local edits, new files and deletions again in a DIR made --read-only (remembered for DIR)"_s },
        { u"sync:--conflict"_s,
            u"who wins an item changed on both sides: server (default) or local; the other version is kept "
            "in DIR/.conflicts/"_s },
        { u"sync:--dry-run"_s, u"show what would be sent, fetched and deleted; change nothing"_s },
        { u"sync:--force-delete"_s,
            u"allow a run that would delete every item of a collection (here or on the server) or every "
            "collection of a protocol"_s },
        { u"sync:--rebuild-state"_s,
            u"rebuild a damaged state file from the files in DIR and the server's listing"_s },
        { u"sync:--rediscover"_s,
            u"look the principal's home sets up again instead of listing below the ones found before"_s },
        { u"sync:--connections"_s,
            u"at most N requests in flight to a server at a time (default 6, 1 to 64): collections and "
            "the uploads of each side by side; a server answering 503 or 429 gets fewer"_s },
        { u"sync:--collection"_s,
            u"mirror only this collection: its folder name in DIR (the last segment of its URL), its "
            "display name or its URL; repeatable (default: the account's collections key, else all); "
            "the others stay in DIR as they are"_s },
        { u"sync:--watch"_s,
            u"keep running: a local change goes to the server about a second after the file was last "
            "written, the server is asked every --interval; one line per sync that changed something. "
            "Failures back off (up to 30 minutes), a server out of reach is one line; SIGTERM or SIGINT "
            "ends it after the sync in progress, SIGHUP reads the config file again"_s },
        { u"sync:--interval"_s, u"with --watch: ask the server every SECONDS (default 300, at least 5)"_s },
        { u"sync:--all"_s,
            u"sync every account of the config file that has url and dir (up to 4 at once) instead of URL "
            "DIR: one line per account and a total; the exit status is the worst of them"_s },
    };
    // The reference stays valid because the table is static; callers look things up in place and
    // nothing is copied.
    return texts;
}

// Short forms shown together with their long option.
const QHash<QString, QString> &aliases()
{
    // Keys are the long names, values the short ones. printOptions() looks up by key to build a
    // joint head, while isAlias() searches the values to drop the short form's own row. A pair
    // added here therefore needs its long name in the option list as well, or the short form
    // appears nowhere on the page.
    static const QHash<QString, QString> shortForms = {
        { u"--account"_s, u"-a"_s },
        { u"--verbose"_s, u"-v"_s },
        { u"--quiet"_s, u"-q"_s },
    };
    return shortForms;
}

// Tells whether the name is a short form that is already shown beside its long option. The whole
// name is compared, so "-v" is an alias but "-vv" is not and keeps a row of its own.
bool isAlias(const QString &name)
{
    // Iterating a QHash yields its values, here the short forms, not the long names that serve as
    // keys.
    for (const QString &shortForm : aliases()) {
        if (shortForm == name)
            return true;
    }
    return false;
}

// Works in two passes, because the column where the descriptions start is known only after the
// longest head has been built. The command name only selects the descriptions; it is empty for the
// general overview.
void printOptions(const QString &command, const QList<CommandOption> &options)
{
    // The two lists run in parallel: entry i of one belongs to entry i of the other. Both are
    // appended to in the same round or, for a skipped alias, not at all.
    QStringList heads;
    QStringList texts;
    for (const CommandOption &option : options) {
        if (isAlias(option.name))
            continue;
        // With the pair --account and -a, this gives "-a, --account"; if the option's valueNames
        // is NAME, the head becomes "-a, --account NAME". An option without an alias starts with
        // its own name.
        QString head = aliases().contains(option.name) ? aliases().value(option.name) + u", "_s + option.name
                                                       : option.name;
        if (!option.valueNames.isEmpty())
            head += u' ' + option.valueNames;
        heads.append(head);
        // An empty text is stored too, which keeps the indexes of both lists in step.
        texts.append(Help::describe(command, option));
    }
    // Measures the heads without the indent of two blanks. For "--json" (6 characters) and "-a,
    // --account NAME" (18) the width is 18. With no options it stays 0 and the loop below prints
    // nothing.
    qsizetype width = 0;
    for (const QString &head : std::as_const(heads))
        width = std::max(width, head.size());
    for (qsizetype i = 0; i < heads.size(); ++i) {
        QString text = u"  "_s + heads.at(i);
        // The 4 is two blanks of indent plus a gap of two after the longest head. At a width of 18
        // every line is padded to 22 characters: "  --json" gets 14 blanks, the longest head gets
        // 2. A head without a text is left unpadded, so that no blanks trail.
        if (!texts.at(i).isEmpty())
            text = text.leftJustified(width + 4) + texts.at(i);
        // Each option is one output line; long descriptions are not wrapped here but left to the
        // terminal.
        Output::line(text);
    }
}

// Worked examples for the help page of a command.
const QHash<QString, QString> &examples()
{
    // Keyed by the plain command name. A command without an entry simply gets no examples section.
    // The text carries its own indentation and line breaks but no final one, since Output::line()
    // adds that.
    static const QHash<QString, QString> texts = {
        { u"sync"_s,
            u"  First sync: mirror every calendar and address book into ~/dav (asks for the password\n"
            "  on the terminal unless QUENOR_PASSWORD or a password command gives it):\n"
            "    quenor sync https://dav.example.org/ ~/dav --user alice\n"
            "  The same from an account of the config file ([work] with url, user, password-command,\n"
            "  dir = ~/dav):\n"
            "    quenor sync -a work\n"
            "  From cron every 15 minutes, silent unless something failed or conflicted:\n"
            "    */15 * * * *  quenor sync -a work --quiet\n"
            "  Keep at it: local changes go within seconds, the server is asked every 5 minutes\n"
            "  (as a systemd user service: systemctl --user enable --now quenor-sync@work):\n"
            "    quenor sync -a work --watch\n"
            "  Every account of the config file, asking the servers every minute:\n"
            "    quenor sync --all --watch --interval 60\n"
            "  khal and khard read the folder: one entry per collection folder in their config files,\n"
            "  a calendar's folder in khal's [calendars] with type = calendar, an address book's in\n"
            "  khard's [addressbooks]:\n"
            "    [[work]]\n"
            "    path = ~/dav/calendar\n"
            "    type = calendar"_s },
    };
    return texts;
}

// Where passwords and tokens come from, on every help page.
void printCredentialSources()
{
    // The leading line break sets the paragraph off from the option list printed just before it.
    // The order named here is help text only; nothing in this function looks a credential up.
    Output::line(u"\nPasswords come from, in this order: --password-file or --password-command, the\n"
                 "environment variable QUENOR_PASSWORD, the account's password-command or password, and\n"
                 "last a prompt on the terminal. Bearer tokens come from --bearer-command, the\n"
                 "environment variable QUENOR_TOKEN, or the account's bearer-command or token."_s);
}

// Shared by the command list of the overview and the first line of a command's page, so both show
// the same call.
QString usage(const Command &command)
{
    // A command without a synopsis is handled apart because the pattern would leave a blank at the
    // end. The arg() with two strings replaces both places in one pass, so a percent sign followed
    // by a digit in the name is not taken for a place marker.
    return command.synopsis.isEmpty() ? u"quenor "_s + command.name
                                      : u"quenor %1 %2"_s.arg(command.name, command.synopsis);
}

} // namespace

namespace Help {

// Looks up the text for this command first and the general one second. For --protocol, "fetch"
// gets "caldav or carddav (default caldav)", while "get", which has no entry of its own, gets
// "caldav, carddav or groupdav".
QString describe(const QString &command, const CommandOption &option)
{
    // With an empty command the key becomes ":--json", which matches no entry, so the general text
    // is used.
    const QString specific = descriptions().value(command + u':' + option.name);
    // The test is for an empty text, not for a missing key: an empty entry for a command can't
    // hide the general text. An option like --name, which has entries only per command, comes out
    // empty when no command is given.
    return specific.isEmpty() ? descriptions().value(option.name) : specific;
}

// Lists the commands in the order they are passed in, then the shared options. Options that belong
// to one command are not shown here; the closing text points to the page that has them.
void printOverview(const QList<Command> &commands, const QList<CommandOption> &common)
{
    // The line break at the end, together with the one Output::line() adds, leaves a blank line
    // before the command list.
    Output::line(u"Usage: quenor [OPTIONS] COMMAND ARGUMENTS [OPTIONS]\n"
                 "       quenor help [COMMAND]\n"
                 "       quenor --version\n"_s);
    Output::line(u"Commands:"_s);
    // Two lines per command: the call, then its summary indented further, so that a long synopsis
    // needs no column.
    for (const Command &command : commands) {
        Output::line(u"  "_s + usage(command));
        Output::line(u"      %1"_s.arg(command.summary));
    }
    Output::line(u"\nOptions of every command (before or after the command; a command's own options come\n"
                 "after it):"_s);
    // No command name is passed, so the descriptions are the general ones.
    printOptions(QString(), common);
    printCredentialSources();
    // The exit numbers are written out as text, so a change to the Exit constants has to be
    // repeated here by hand.
    Output::line(
        u"\nWith --account, URL (and DIR for sync) may be left out: the account's are used.\n"
        "Accounts live in $XDG_CONFIG_HOME/quenor/config.ini, or the file of --config (see quenor(1)).\n"
        "'quenor help COMMAND' shows every option of a command.\n"
        "\nExit status: 0 success, 1 usage error, 2 failure, 3 conflict (412)."_s);
}

// Prints the command's own options before the shared ones. Each list is aligned for itself, so the
// descriptions of the two may start in different columns.
void printCommand(const Command &command, const QList<CommandOption> &common)
{
    Output::line(u"Usage: "_s + usage(command));
    Output::line(command.summary);
    // Without this test a command that has no options of its own would show a heading with nothing
    // below it.
    if (!command.options.isEmpty()) {
        Output::line(u"\nOptions:"_s);
        printOptions(command.name, command.options);
    }
    Output::line(u"\nOptions of every command (also before the command):"_s);
    // The command name is passed for the shared options too, so that an entry such as
    // "command:option" can reword a shared option for one command.
    printOptions(command.name, common);
    printCredentialSources();
    // value() returns an empty string for a command without examples, and the heading is then left
    // out along with them.
    const QString example = examples().value(command.name);
    if (!example.isEmpty())
        Output::line(u"\nExamples:\n"_s + example);
}

} // namespace Help
