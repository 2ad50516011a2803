// quenor: a command-line client for CalDAV, CardDAV and GroupDAV servers,
// each subcommand a thin layer over one of the library's jobs.

#include "commands.h"
#include "exitcodes.h"
#include "output.h"
#include "session.h"

#include <QCoreApplication>

using namespace Qt::StringLiterals;

static QList<Command> commands()
{
    return { discoverCommand(), listCommand(), getCommand(), fetchCommand(), putCommand(), deleteCommand(),
        rmcolCommand(), setCommand(), principalsCommand(), syncCommand() };
}

static void printHelp()
{
    Output::line(u"Usage: quenor COMMAND ARGUMENTS [OPTIONS]\n"_s);
    Output::line(u"Commands:"_s);
    for (const Command &command : commands()) {
        Output::line(u"  quenor %1 %2"_s.arg(command.name, command.synopsis));
        Output::line(u"      %1"_s.arg(command.summary));
    }
    Output::line(u"\nOptions of every command:\n"
                 "  --user NAME           log in as NAME; the password comes from --password-file,\n"
                 "                        the QUENOR_PASSWORD environment variable or a prompt\n"
                 "  --password-file FILE  read the password from the first line of FILE\n"
                 "  --json                print one JSON document instead of tables\n"
                 "  --timeout SECONDS     give up on a server that sends less than 1 KiB in SECONDS\n"
                 "                        (default 60)\n"
                 "  --max-size BYTES      refuse answers larger than BYTES (default 268435456, 256 MiB)\n"
                 "  --max-time SECONDS    give up on a request that takes longer than SECONDS in all\n"
                 "                        (default: no limit)\n"
                 "  -v, --verbose         log the library's debug messages to stderr\n"
                 "\nExit status: 0 success, 1 usage error, 2 failure, 3 conflict (412)."_s);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"quenor"_s);

    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty()) {
        Output::usageError(u"no command given"_s);
        return ExitUsage;
    }
    const QString name = args.takeFirst();
    if (name == "help"_L1 || name == "--help"_L1 || name == "-h"_L1) {
        printHelp();
        return ExitOk;
    }
    const QList<Command> all = commands();
    const auto command = std::find_if(all.cbegin(), all.cend(), [&name](const Command &c) {
        return c.name == name;
    });
    if (command == all.cend()) {
        Output::usageError(u"unknown command %1"_s.arg(name));
        return ExitUsage;
    }

    QList<CommandOption> known = Session::commonOptions() + command->options;
    known.append({ u"--help"_s, 0, {} });
    Arguments parsed;
    QString error;
    if (!parsed.parse(args, known, &error)) {
        Output::usageError(error);
        return ExitUsage;
    }
    if (parsed.isSet(u"--help"_s)) {
        Output::line(u"Usage: quenor %1 %2\n%3"_s.arg(command->name, command->synopsis, command->summary));
        return ExitOk;
    }
    const qsizetype count = parsed.positional().size();
    if (count < command->minArguments || (command->maxArguments >= 0 && count > command->maxArguments)) {
        Output::usageError(u"usage: quenor %1 %2"_s.arg(command->name, command->synopsis));
        return ExitUsage;
    }

    Session session;
    if (!session.configure(parsed))
        return ExitUsage;
    return command->run(session, parsed);
}
