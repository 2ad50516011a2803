/*
 * Obtains a password or token from a file, from the output of a command or from the terminal, and
 * returns it through an out parameter that is written only on success. Both command variants share
 * runSecretCommand(), which cuts the text up with splitWords() and starts the program directly;
 * they differ only in the words their messages use. The order in which sources are tried is up to
 * the caller, as no function here falls back on another.
 */
#include "credentials.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <termios.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Words as a POSIX shell splits them: blanks separate, '...' keeps
// everything, "..." keeps everything but \" and \\, a backslash outside
// quotes keeps the next character. Nothing is expanded. Nothing for an
// unterminated quote.
std::optional<QStringList> splitWords(const QString &command)
{
    QStringList words;
    QString word;
    // Tells an empty quoted word from no word at all: a '' b gives three words, the middle one
    // empty, while repeated blanks add nothing.
    bool inWord = false;
    for (qsizetype i = 0; i < command.size(); ++i) {
        const QChar c = command.at(i);
        if (c == u' ' || c == u'\t') {
            if (inWord)
                words.append(word);
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        // A backslash at the very end has nothing to keep and falls through to the last branch,
        // which takes it literally.
        if (c == u'\\' && i + 1 < command.size()) {
            word += command.at(++i);
        } else if (c == u'\'') {
            const qsizetype end = command.indexOf(u'\'', i + 1);
            if (end < 0)
                return std::nullopt;
            word += command.mid(i + 1, end - i - 1);
            // Leaves i on the closing quote for the loop's ++i to step over. The word goes on
            // after it, so a'b c'd is the single word "ab cd".
            i = end;
        } else if (c == u'"') {
            for (++i; i < command.size() && command.at(i) != u'"'; ++i) {
                if (command.at(i) == u'\\' && i + 1 < command.size()
                    && (command.at(i + 1) == u'"' || command.at(i + 1) == u'\\'))
                    ++i;
                word += command.at(i);
            }
            // The inner loop stops at a closing quote or at the end of the text; only the latter
            // means the quote was left open.
            if (i >= command.size())
                return std::nullopt;
        } else {
            word += c;
        }
    }
    if (inWord)
        words.append(word);
    return words;
}

} // namespace

namespace Credentials {

bool readPasswordFile(const QString &path, QString *password, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = u"cannot read the password file %1: %2"_s.arg(path, file.errorString());
        return false;
    }
    // Reads at most 64 KiB, and a longer first line is cut there. An empty file is no error: it
    // yields an empty password.
    QByteArray line = file.readLine(64 * 1024);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    *password = QString::fromUtf8(line);
    return true;
}

namespace {

// What a secret command is called in messages.
struct CommandWords
{
    QString command; // "password command"
    QString secret; // "password"
};

// Declared ahead because the two public wrappers come before the definition.
bool runSecretCommand(const QString &command, const CommandWords &words, QString *secret, QString *error);

} // namespace

bool runPasswordCommand(const QString &command, QString *password, QString *error)
{
    return runSecretCommand(command, { u"password command"_s, u"password"_s }, password, error);
}

bool runTokenCommand(const QString &command, QString *token, QString *error)
{
    return runSecretCommand(command, { u"bearer command"_s, u"token"_s }, token, error);
}

namespace {

bool runSecretCommand(const QString &command, const CommandWords &what, QString *password, QString *error)
{
    const std::optional<QStringList> split = splitWords(command);
    if (!split) {
        *error = u"the %1 has an unterminated quote"_s.arg(what.command);
        return false;
    }
    QStringList words = *split;
    if (words.isEmpty()) {
        *error = u"the %1 is empty"_s.arg(what.command);
        return false;
    }
    // Only the program's name goes into messages: its arguments may say too much.
    const QString program = words.takeFirst();
    const QString name = QFileInfo(program).fileName();
    QProcess process;
    // The child shares the tool's stdin and stderr so that it can talk to the user; its stdout
    // stays captured, as the secret arrives there.
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, words, QIODevice::ReadOnly);
    if (!process.waitForStarted(-1)) {
        *error = u"cannot run the %1 %2: %3"_s.arg(what.command, name, process.errorString());
        return false;
    }
    // No time limit, since the command may itself be waiting for the user to type something.
    process.waitForFinished(-1);
    QByteArray output = process.readAllStandardOutput();
    // Tested before the exit code, which means nothing after a crash.
    if (process.exitStatus() != QProcess::NormalExit) {
        output.fill('\0');
        *error = u"the %1 %2 was ended by a signal"_s.arg(what.command, name);
        return false;
    }
    if (process.exitCode() != 0) {
        output.fill('\0');
        *error = u"the %1 %2 failed (exit status %3)"_s.arg(what.command, name, QString::number(process.exitCode()));
        return false;
    }
    // Only the first line counts: "abc\r\nnote\n" gives "abc". Output without a newline is taken
    // whole.
    const qsizetype end = output.indexOf('\n');
    QByteArray line = end < 0 ? output : output.left(end);
    if (line.endsWith('\r'))
        line.chop(1);
    // Without a newline, line may share its buffer with output; fill() detaches output first, so
    // line keeps its text.
    output.fill('\0');
    if (line.isEmpty()) {
        *error = u"the %1 %2 printed no %3"_s.arg(what.command, name, what.secret);
        return false;
    }
    *password = QString::fromUtf8(line);
    line.fill('\0');
    return true;
}

} // namespace

bool askPassword(const QString &user, QString *password)
{
    // Opening the terminal itself lets the prompt work while stdin or stdout is redirected.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios saved {};
    if (::tcgetattr(fd, &saved) != 0) {
        ::close(fd);
        return false;
    }
    const QByteArray prompt = u"Password for %1: "_s.arg(user).toUtf8();
    if (::write(fd, prompt.constData(), prompt.size()) < 0) {
        ::close(fd);
        return false;
    }
    // Changes a copy, so that saved can restore the exact former state. ICANON keeps the
    // terminal's line editing, so a typed correction is applied before read() sees the line.
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ICANON;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);

    QByteArray line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line.append(c);
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    // With echo off the user's Enter did not move the cursor, so the line break is written here.
    [[maybe_unused]] const auto written = ::write(fd, "\n", 1);
    ::close(fd);
    if (line.endsWith('\r'))
        line.chop(1);
    *password = QString::fromUtf8(line);
    line.fill('\0');
    return true;
}

} // namespace Credentials
