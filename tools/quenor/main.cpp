// quenor: a command-line client for CalDAV, CardDAV and GroupDAV servers,
// each subcommand a thin layer over one of the library's jobs.

#include "commands.h"
#include "config.h"
#include "exitcodes.h"
#include "help.h"
#include "output.h"
#include "session.h"

#include <Quenor/version.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

using namespace Qt::StringLiterals;

static QList<Command> commands()
{
    return { discoverCommand(), listCommand(), getCommand(), fetchCommand(), putCommand(), deleteCommand(),
        rmcolCommand(), setCommand(), mkcolCommand(), freebusyCommand(), principalsCommand(), syncCommand(),
        accountsCommand() };
}

// Help options are added here and not to the shared list, so the parser accepts them after any
// command.
static QList<CommandOption> knownOptions(const Command &command)
{
    QList<CommandOption> known = command.options + Session::commonOptions();
    known.append({ u"--help"_s, 0, {} });
    known.append({ u"-h"_s, 0, {} });
    return known;
}

// The result points into the list passed in, so that list must outlive it and stay unchanged. Null
// when no name matches.
static const Command *findCommand(const QList<Command> &all, const QString &name)
{
    const auto command = std::find_if(all.cbegin(), all.cend(), [&name](const Command &c) {
        return c.name == name;
    });
    return command == all.cend() ? nullptr : &*command;
}

// The leading placeholders of a synopsis, "URL DIR [...]" -> URL, DIR.
static QStringList placeholders(const Command &command)
{
    QStringList result;
    for (const QString &word : command.synopsis.split(u' ', Qt::SkipEmptyParts)) {
        // In "URL DIR [...]" the last word equals its upper-case form, having no letters, so the
        // test of the first character is what ends the loop there.
        if (word != word.toUpper() || !word.at(0).isLetter())
            break;
        result.append(word);
    }
    return result;
}

// With --account, a missing URL (and for sync DIR) comes from the account.
static QStringList withAccountArguments(const Command &command, const Session &session, QStringList given)
{
    // Arguments given in full win over the account.
    if (!session.account() || given.size() >= command.minArguments)
        return given;
    const Account &account = *session.account();
    const QStringList names = placeholders(command);
    QStringList filled;
    // Missing arguments are filled from the front. With a minimum of 2 and the synopsis "URL DIR",
    // no arguments become the account's url and dir; a single argument X becomes url and X, so X
    // is taken as DIR.
    for (qsizetype i = 0; i < command.minArguments - given.size() && i < names.size(); ++i) {
        const QString value = names.at(i) == "URL"_L1 ? account.url
            : names.at(i) == "DIR"_L1                 ? account.dir
                                                      : QString();
        // A placeholder the account can't fill returns the arguments untouched, and the count
        // check in main() then prints the usage.
        if (value.isEmpty())
            return given;
        filled.append(value);
    }
    return filled + given;
}

// Before the command only the options of every command are taken: a command's
// own options may mean something else for another (--type, --name), so they
// come after it.
static QString misplacedOption(const QList<Command> &all, const QString &option)
{
    QStringList owners;
    for (const Command &command : all) {
        if (std::any_of(command.options.cbegin(), command.options.cend(), [&option](const CommandOption &o) {
                return o.name == option;
            }))
            owners.append(command.name);
    }
    if (owners.isEmpty())
        return u"unknown option %1"_s.arg(option);
    // If list and mkcol both have --type, this reads "--type is an option of list, mkcol: put it
    // after the command (quenor list ... --type)". The first owner serves as the example.
    return u"%1 is an option of %2: put it after the command (quenor %3 ... %1)"_s.arg(
        option, owners.join(u", "_s), owners.first());
}

// --config FILE: a file named on purpose must be there, unlike the default one.
// The exit status, ExitOk to go on.
static int useConfigFile(const Arguments &parsed)
{
    if (!parsed.isSet(u"--config"_s))
        return ExitOk;
    const QString file = parsed.value(u"--config"_s);
    if (file.isEmpty()) {
        Output::usageError(u"--config needs a FILE"_s);
        return ExitUsage;
    }
    const QFileInfo info(file);
    QFile in(file);
    if (!info.exists()) {
        Output::error(u"cannot read the config file %1: there is no such file"_s.arg(file));
        return ExitFailure;
    }
    // The folder test comes first so that open() is not tried on one and the message names the
    // real cause. Opening only proves that the file can be read; it is closed again when `in` goes
    // out of scope.
    if (info.isDir() || !in.open(QIODevice::ReadOnly)) {
        Output::error(u"cannot read the config file %1: %2"_s.arg(
            file, info.isDir() ? u"it is a folder"_s : in.errorString()));
        return ExitFailure;
    }
    // An absolute path keeps its meaning even if the working directory changes.
    Config::setPath(info.absoluteFilePath());
    return ExitOk;
}

// Works from the outside in: leading options, command name, the command's own options, config
// file, session, argument count, run. Each step returns its exit status at once on failure, so a
// command runs only after all of them passed.
int main(int argc, char **argv)
{
    // The application object must exist before arguments() is called below.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"quenor"_s);
    QCoreApplication::setApplicationVersion(Quenor::versionString());

    const QList<Command> all = commands();
    QStringList args = QCoreApplication::arguments().mid(1);
    // quenor -v sync ..., as git and khal take them.
    QStringList leading;
    QString stoppedAt;
    QString error;
    if (!Arguments::takeLeadingOptions(&args, Session::commonOptions(), &leading, &stoppedAt, &error)) {
        Output::usageError(error);
        return ExitUsage;
    }
    // These three are let through because they are handled as command names further down; any
    // other option the scan stopped at is an error.
    if (!stoppedAt.isEmpty() && stoppedAt != "--version"_L1 && stoppedAt != "--help"_L1
        && stoppedAt != "-h"_L1) {
        Output::usageError(misplacedOption(all, stoppedAt));
        return ExitUsage;
    }
    if (args.isEmpty()) {
        Output::usageError(u"no command given"_s);
        return ExitUsage;
    }
    const QString name = args.takeFirst();
    if (name == "--version"_L1 || name == "version"_L1) {
        Output::line(u"quenor "_s + Quenor::versionString());
        return ExitOk;
    }
    if (name == "help"_L1 || name == "--help"_L1 || name == "-h"_L1) {
        if (args.isEmpty()) {
            Help::printOverview(all, Session::commonOptions());
            return ExitOk;
        }
        const Command *command = findCommand(all, args.first());
        // Help takes exactly one command name; a second word is refused, not ignored.
        if (!command || args.size() > 1) {
            Output::usageError(u"no help for %1"_s.arg(args.join(u' ')));
            return ExitUsage;
        }
        Help::printCommand(*command, Session::commonOptions());
        return ExitOk;
    }
    const Command *command = findCommand(all, name);
    if (!command) {
        Output::usageError(u"unknown command %1"_s.arg(name));
        return ExitUsage;
    }

    Arguments parsed;
    // The leading options go in front, so the parser sees all options in the order they were
    // typed.
    if (!parsed.parse(leading + args, knownOptions(*command), &error)) {
        Output::usageError(error);
        return ExitUsage;
    }
    // Checked before the config file and the session are touched, so the help page appears even
    // when --config names a missing file.
    if (parsed.isSet(u"--help"_s) || parsed.isSet(u"-h"_s)) {
        Help::printCommand(*command, Session::commonOptions());
        return ExitOk;
    }

    // The path has to be set before the session is configured.
    if (const int status = useConfigFile(parsed); status != ExitOk)
        return status;
    Session session;
    if (!session.configure(parsed))
        return ExitUsage;
    // Has to follow configure(), since the account comes from the session, and precede the count,
    // which includes the filled-in arguments.
    parsed.setPositional(withAccountArguments(*command, session, parsed.positional()));
    const qsizetype count = parsed.positional().size();
    // A negative maxArguments means there is no upper limit.
    if (count < command->minArguments || (command->maxArguments >= 0 && count > command->maxArguments)) {
        Output::usageError(u"usage: quenor %1 %2"_s.arg(command->name, command->synopsis));
        return ExitUsage;
    }
    return command->run(session, parsed);
}
