#include "arguments.h"

using namespace Qt::StringLiterals;

bool Arguments::parse(const QStringList &args, const QList<CommandOption> &known, QString *error)
{
    m_positional.clear();
    m_options.clear();
    bool optionsEnded = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString arg = args.at(i);
        if (optionsEnded || arg == "-"_L1 || !arg.startsWith(u'-')) {
            m_positional.append(arg);
            continue;
        }
        if (arg == "--"_L1) {
            optionsEnded = true;
            continue;
        }
        // --name=value for single-valued options
        QString inlineValue;
        bool hasInlineValue = false;
        const qsizetype eq = arg.indexOf(u'=');
        // There must be a name between "--" and "=": in "--=x" the "=" is at index 2, so the text
        // stays whole.
        if (arg.startsWith("--"_L1) && eq > 2) {
            inlineValue = arg.mid(eq + 1);
            arg.truncate(eq);
            hasInlineValue = true;
        }
        const auto option = std::find_if(known.cbegin(), known.cend(), [&arg](const CommandOption &s) {
            return s.name == arg;
        });
        if (option == known.cend()) {
            *error = u"unknown option %1"_s.arg(arg);
            return false;
        }
        QStringList values;
        if (hasInlineValue) {
            if (option->values != 1) {
                *error = u"option %1 does not take the form %1=VALUE"_s.arg(arg);
                return false;
            }
            values.append(inlineValue);
        } else {
            // An option at index 2 with 3 values needs index 5 to exist. The values are then taken
            // as they stand, even with a leading "-".
            if (i + option->values >= args.size()) {
                *error = u"option %1 needs %2"_s.arg(arg, option->valueNames);
                return false;
            }
            for (int v = 0; v < option->values; ++v)
                values.append(args.at(++i));
        }
        m_options[arg].append(values);
    }
    return true;
}

bool Arguments::takeLeadingOptions(QStringList *args, const QList<CommandOption> &known, QStringList *taken,
    QString *stoppedAt, QString *error)
{
    stoppedAt->clear();
    while (!args->isEmpty()) {
        const QString &arg = args->first();
        if (arg == "-"_L1 || arg == "--"_L1 || !arg.startsWith(u'-'))
            return true;
        const qsizetype eq = arg.startsWith("--"_L1) ? arg.indexOf(u'=') : -1;
        const QString name = eq > 2 ? arg.left(eq) : arg;
        const auto option = std::find_if(known.cbegin(), known.cend(), [&name](const CommandOption &o) {
            return o.name == name;
        });
        if (option == known.cend()) {
            *stoppedAt = name;
            return true;
        }
        // The values of --name=VALUE are in the word itself; parse() checks it.
        const int values = eq > 2 ? 0 : option->values;
        if (values >= args->size()) {
            *error = u"option %1 needs %2"_s.arg(name, option->valueNames);
            return false;
        }
        for (int i = 0; i <= values; ++i)
            taken->append(args->takeFirst());
    }
    return true;
}

bool Arguments::isSet(const QString &name) const
{
    return m_options.contains(name);
}

QString Arguments::value(const QString &name, const QString &fallback) const
{
    const auto it = m_options.constFind(name);
    // An option without values is stored as an empty list, on which first() must not be called.
    if (it == m_options.cend() || it->isEmpty() || it->last().isEmpty())
        return fallback;
    return it->last().first();
}

QList<QStringList> Arguments::occurrences(const QString &name) const
{
    return m_options.value(name);
}
