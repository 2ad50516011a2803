// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Translation lookup: catalogs from the build tree, LANGUAGE alone choosing
// German (also under the C locale), placeholder filling.
#include <Orvel/orveli18n.h>
#include <Orvel/orvelio.h>

#include <QTest>

#include <clocale>

using namespace Qt::StringLiterals;

namespace {

// Looks up messages through orvelI18nd and orvelI18ndp and compares the text with expected English
// and German. The state shared by the tests is the process environment: setLanguage() writes
// LANGUAGE, lookup() reads whatever it selects at that moment, and cleanup() removes it again so
// that each test starts in English. Tests with a _data function run once per row. Those that pass
// a null or unknown domain exercise only the placeholder filling, as no catalog takes part.
const char *const domain = "libquenor6";

// Creates and resolves the message in one call, so the LANGUAGE set at that moment decides the
// text. Nothing is filled in: a message with %1 comes back with %1 still in it.
QString lookup(const char *text)
{
    return orvelI18nd(domain, text).toString();
}

// Changes the environment of the whole process, so the effect outlasts the calling test unless it
// is undone.
void setLanguage(const QByteArray &language)
{
    // Empty means "no choice" and removes the variable instead of storing an empty value; the
    // plural rows for English rely on this.
    if (language.isEmpty()) {
        qunsetenv("LANGUAGE");
    } else {
        qputenv("LANGUAGE", language);
    }
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in declaration order,
// pairing each test with the slot of the same name plus _data.
class TestOrvelI18n : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // ctest points here; the catalogs are compiled into the build tree.
        QVERIFY(!OrvelI18n::localeDir().isEmpty());
        // The build directory counts only when ORVEL_LOCALEDIR is unset; a variable that is set
        // wins, so a test run can be pointed at other catalogs.
        QCOMPARE(OrvelI18n::localeDir(),
            qEnvironmentVariable("ORVEL_LOCALEDIR", QStringLiteral(QUENOR_BUILD_LOCALEDIR)));
        // Language settings inherited from the shell must not leak in, or the English expectations
        // would depend on who runs the test.
        qunsetenv("LC_ALL");
        setLanguage({});
    }

    // Runs after every test function and every data row, also after a failed QCOMPARE, which
    // returns early. Tests can therefore leave LANGUAGE set to "de" at their end.
    void cleanup() { setLanguage({}); }

    // With no language chosen the message id itself is the answer, which is why the ids are the
    // English texts.
    void englishWithoutLanguage() { QCOMPARE(lookup("Resource not found"), u"Resource not found"_s); }

    // Every message the job errors show, with its German translation.
    void catalogMessages_data()
    {
        QTest::addColumn<QByteArray>("msgid");
        QTest::addColumn<QString>("german");
        // The ids must match the catalog exactly, line breaks and placeholders included. Adjacent
        // literals are joined by the compiler, so where a string is split makes no difference.
        const QList<QPair<const char *, const char *>> messages = {
            { "Resource not found", "Ressource nicht gefunden" },
            { "Access forbidden", "Zugriff verboten" },
            { "Invalid username/password", "Ungültiger Benutzername oder ungültiges Passwort" },
            { "HTTP error", "HTTP-Fehler" },
            { "There was a problem with the request.\n%1 (%2).",
                "Bei der Anfrage ist ein Problem aufgetreten.\n%1 (%2)." },
            { "Protocol for the collection does not support MULTIGET",
                "Das Protokoll der Sammlung unterstützt kein MULTIGET" },
            { "The server encountered an error that prevented it from completing your request: %1 (%2)",
                "Auf dem Server ist ein Fehler aufgetreten, der die Ausführung Ihrer Anfrage verhindert hat: "
                "%1 (%2)" },
            { "There was a problem with the request. The collection has not been deleted from the "
              "server.\n%1 (%2).",
                "Bei der Anfrage ist ein Problem aufgetreten. Die Sammlung wurde nicht vom Server "
                "gelöscht.\n%1 (%2)." },
            { "Invalid responses from backend", "Ungültige Antworten vom Server" },
            { "Error setting focus for XQuery", "Fehler beim Setzen des Fokus für XQuery" },
            { "Invalid XQuery submitted by DAV implementation",
                "Ungültige XQuery von der DAV-Implementierung übergeben" },
            { "There was a problem with the request. The collection has not been modified on the server.\n%1 "
              "(%2).",
                "Bei der Anfrage ist ein Problem aufgetreten. Die Sammlung wurde auf dem Server nicht "
                "geändert.\n%1 "
                "(%2)." },
            { "No properties to change or remove", "Keine Eigenschaften zum Ändern oder Entfernen" },
            { "There was an error when modifying the properties",
                "Beim Ändern der Eigenschaften ist ein Fehler aufgetreten" },
            { "\nThe server returned more information:\n%1",
                "\nDer Server hat weitere Informationen geliefert:\n%1" },
            { "There was a problem with the request. The item has not been created on the server.\n%1 (%2).",
                "Bei der Anfrage ist ein Problem aufgetreten. Der Eintrag wurde auf dem Server nicht "
                "angelegt.\n%1 "
                "(%2)." },
            { "There was a problem with the request. The item has not been deleted from the server.\n%1 "
              "(%2).",
                "Bei der Anfrage ist ein Problem aufgetreten. Der Eintrag wurde nicht vom Server "
                "gelöscht.\n%1 (%2)." },
            { "There was a problem with the request. The item was not modified on the server.\n%1 (%2).",
                "Bei der Anfrage ist ein Problem aufgetreten. Der Eintrag wurde auf dem Server nicht "
                "geändert.\n%1 "
                "(%2)." },
            { "There was a problem with the request.", "Bei der Anfrage ist ein Problem aufgetreten." },
            { "There was a problem with the request. The requested MIME types are not supported.",
                "Bei der Anfrage ist ein Problem aufgetreten. Die angeforderten MIME-Typen werden nicht "
                "unterstützt." },
        };
        // The id doubles as the row name, so a failure names the message. The German text is
        // decoded as UTF-8 to keep its umlauts.
        for (const auto &[msgid, german] : messages) {
            QTest::newRow(msgid) << QByteArray(msgid) << QString::fromUtf8(german);
        }
    }

    void catalogMessages()
    {
        QFETCH(QByteArray, msgid);
        QFETCH(QString, german);
        // Asking in English first means the German lookup comes after the same id has already been
        // resolved once; a result remembered per id without regard to the language would fail at
        // the next comparison.
        QCOMPARE(lookup(msgid.constData()), QString::fromUtf8(msgid));
        setLanguage("de");
        QCOMPARE(lookup(msgid.constData()), german);
        // Back to English: no stale lookups.
        setLanguage({});
        QCOMPARE(lookup(msgid.constData()), QString::fromUtf8(msgid));
    }

    void germanUnderTheCLocale()
    {
        // glibc would ignore LANGUAGE here.
        const QByteArray saved = std::setlocale(LC_MESSAGES, nullptr);
        std::setlocale(LC_MESSAGES, "C");
        setLanguage("de");
        const QString translated = lookup("Access forbidden");
        // Restored before the comparison, since a failing QCOMPARE leaves the function and would
        // keep the C locale for the tests that follow.
        std::setlocale(LC_MESSAGES, saved.constData());
        QCOMPARE(translated, u"Zugriff verboten"_s);
    }

    // Each row is an error code with its raw text, as a job would report them, and the sentence
    // built from both in either language.
    void transferSentences_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("german");
        const QString host = u"h.example"_s;
        QTest::newRow("cannot connect")
            << int(OrvelIO::CannotConnect) << host << u"Could not connect to h.example: connection refused."_s
            << u"Verbindung zu h.example nicht möglich: Verbindung abgelehnt."_s;
        QTest::newRow("does not exist")
            << int(OrvelIO::DoesNotExist) << host << u"The resource h.example does not exist."_s
            << u"Die Ressource h.example existiert nicht."_s;
        // The text can carry several fields separated by a line break: here "h.example" fills the
        // host and "60" the seconds. The access row splits the same way into URL and server
        // answer.
        QTest::newRow("timed out")
            << int(OrvelIO::TimedOut) << u"h.example\n60"_s
            << u"The request to h.example timed out after 60 s: less than 1 KiB arrived in that time."_s
            << u"Zeitüberschreitung bei der Anfrage an h.example nach 60 s: in dieser Zeit kam weniger als 1 KiB an."_s;
        QTest::newRow("access denied, server answer")
            << int(OrvelIO::AccessDenied) << u"http://h.example/x\n403 Forbidden: no"_s
            << u"Access denied to http://h.example/x. Server answer: 403 Forbidden: no"_s
            << u"Zugriff auf http://h.example/x verweigert. Antwort des Servers: 403 Forbidden: no"_s;
        // A code without a sentence of its own still yields a readable text, showing the number
        // and the raw text.
        QTest::newRow("unknown code") << 4711 << host << u"Unknown error code 4711: h.example"_s
                                      << u"Unbekannter Fehlercode 4711: h.example"_s;
    }

    void transferSentences()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QFETCH(QString, english);
        QFETCH(QString, german);
        // The same code and text are turned into a sentence twice, so only LANGUAGE can account
        // for the difference.
        QCOMPARE(OrvelIO::buildErrorString(code, text), english);
        setLanguage("de");
        QCOMPARE(OrvelIO::buildErrorString(code, text), german);
    }

    void germanJobErrorComposed()
    {
        // Must come before both lookups: the inner message is resolved to a plain string right
        // away and goes into the outer one as an argument, so it would stay English if the
        // language were set later.
        setLanguage("de");
        const QString text = orvelI18nd(domain, "There was a problem with the request.\n%1 (%2).")
                                 .subs(lookup("Resource not found"))
                                 .subs(404)
                                 .toString();
        QCOMPARE(text, u"Bei der Anfrage ist ein Problem aufgetreten.\nRessource nicht gefunden (404)."_s);
    }

    // The chains are evaluated here and only the finished strings are stored, because the
    // arguments differ in type and number from row to row.
    void substitution_data()
    {
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("expected");
        QTest::newRow("in order") << orvelI18nd("no-such-domain", "%1, %2").subs(u"a"_s).subs(2).toString()
                                  << u"a, 2"_s;
        // The first subs() belongs to %1 and the second to %2, wherever they stand in the text;
        // translations may reorder them.
        QTest::newRow("out of order")
            << orvelI18nd("no-such-domain", "%2 before %1").subs(u"a"_s).subs(u"b"_s).toString()
            << u"b before a"_s;
        // A positive width pads on the left: "ab" has two characters, so width 5 adds three stars.
        QTest::newRow("width and fill")
            << orvelI18nd(nullptr, "[%1]").subs(u"ab"_s, 5, u'*').toString() << u"[***ab]"_s;
        // A negative width pads on the right: -4 leaves "ab" in front and adds two blanks, the
        // default fill.
        QTest::newRow("left aligned")
            << orvelI18nd(nullptr, "[%1]").subs(u"ab"_s, -4).toString() << u"[ab  ]"_s;
        // The arguments after the number are width, base and fill: 255 in base 16 is "ff", and
        // width 6 puts four zeros before it.
        QTest::newRow("base and fill")
            << orvelI18nd(nullptr, "%1").subs(255, 6, 16, u'0').toString() << u"0000ff"_s;
        QTest::newRow("negative") << orvelI18nd(nullptr, "%1").subs(-3).toString() << u"-3"_s;
        // An argument carrying "%2" (a percent-encoded URL) is not filled again.
        QTest::newRow("percent in argument")
            << orvelI18nd(domain, "The request to %1 failed: %2").subs(u"/a%2b%201"_s).subs(u"x"_s).toString()
            << u"The request to /a%2b%201 failed: x"_s;
        // A placeholder without an argument stays visible in the text; it is neither dropped nor
        // replaced by a message.
        QTest::newRow("missing argument")
            << orvelI18nd(nullptr, "%1 and %2").subs(u"one"_s).toString() << u"one and %2"_s;
        // A percent sign not followed by a digit is ordinary text and uses up no argument.
        QTest::newRow("percent sign alone")
            << orvelI18nd(nullptr, "100% of %1").subs(u"x"_s).toString() << u"100% of x"_s;
    }

    void substitution()
    {
        QFETCH(QString, result);
        QFETCH(QString, expected);
        QCOMPARE(result, expected);
    }

    // The catalog's plural forms; the count fills %1, further arguments follow.
    void plurals_data()
    {
        QTest::addColumn<QByteArray>("language");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("expected");
        QTest::newRow("en 1") << QByteArray() << 1 << u"1 collection in x"_s;
        QTest::newRow("en 2") << QByteArray() << 2 << u"2 collections in x"_s;
        // Zero takes the plural form in English; only a count of exactly 1 is singular.
        QTest::newRow("en 0") << QByteArray() << 0 << u"0 collections in x"_s;
        QTest::newRow("de 1") << QByteArray("de") << 1 << u"1 Sammlung in x"_s;
        QTest::newRow("de 2") << QByteArray("de") << 2 << u"2 Sammlungen in x"_s;
    }

    void plurals()
    {
        QFETCH(QByteArray, language);
        QFETCH(int, count);
        QFETCH(QString, expected);
        setLanguage(language);
        // The catalog holds "%1 collection"; " in %2" is appended to show the order of arguments.
        const QString counted = orvelI18ndp(domain, "%1 collection", "%1 collections", count).toString();
        // The counted text, for example "2 Sammlungen", becomes %1 of a second message that has no
        // catalog, giving "2 Sammlungen in x".
        QCOMPARE(orvelI18nd(nullptr, "%1 in %2").subs(counted).subs(u"x"_s).toString(), expected);
        // Without a domain the English forms are chosen by the count, even in the German rows. The
        // count has already taken %1, so the first subs() fills %2.
        QCOMPARE(orvelI18ndp(nullptr, "%1 item of %2", "%1 items of %2", count).subs(u"x"_s).toString(),
            count == 1 ? u"1 item of x"_s : u"%1 items of x"_s.arg(count));
    }

    void emptyMessages()
    {
        // A default-constructed string counts as empty and converts to an empty text without
        // needing a domain or message.
        QVERIFY(OrvelLocalizedString().isEmpty());
        QVERIFY(OrvelLocalizedString().toString().isEmpty());
        QVERIFY(!orvelI18nd(domain, "HTTP error").isEmpty());
        // Copies are independent values.
        const OrvelLocalizedString base = orvelI18nd(nullptr, "%1");
        // subs() works on a const object and returns the filled copy, so one template can serve
        // several fillings.
        const OrvelLocalizedString filled = base.subs(u"x"_s);
        QCOMPARE(base.toString(), u"%1"_s);
        QCOMPARE(filled.toString(), u"x"_s);
    }
};

// Generates a main() with a QCoreApplication, so no display is needed. The .moc include after it
// is required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestOrvelI18n)
#include "tst_orveli18n.moc"
