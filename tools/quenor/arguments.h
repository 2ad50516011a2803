#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// One option a command accepts: "--name" (or "-v") followed by `values`
// arguments. Options may be repeated; every occurrence is kept.
struct CommandOption
{
    QString name;
    int values = 0;
    QString valueNames; // for the help text, e.g. "NS NAME VALUE"
};

/*
 * A small command-line parser. Unlike QCommandLineParser it takes options
 * with several values (--property NS NAME VALUE) and keeps repeated ones.
 * "--" ends the options; "-" alone is a positional argument (stdin).
 */
class Arguments
{
public:
    bool parse(const QStringList &args, const QList<CommandOption> &known, QString *error);

    // Moves the options at the front of `args` (before the command), each with
    // its values, to `taken`, up to the first word that is no option. Stops
    // without taking at an option not among `known`, leaving its name (without
    // "=VALUE") in `stoppedAt`. False with a reason when an option lacks values.
    static bool takeLeadingOptions(QStringList *args, const QList<CommandOption> &known, QStringList *taken,
        QString *stoppedAt, QString *error);

    const QStringList &positional() const { return m_positional; }
    void setPositional(const QStringList &positional) { m_positional = positional; }
    bool isSet(const QString &name) const;
    // How often the option was given.
    qsizetype count(const QString &name) const { return m_options.value(name).size(); }
    // The first value of the last occurrence, or `fallback`.
    QString value(const QString &name, const QString &fallback = QString()) const;
    // Every occurrence, in command-line order, with its values.
    QList<QStringList> occurrences(const QString &name) const;

private:
    QStringList m_positional;
    QHash<QString, QList<QStringList>> m_options;
};
