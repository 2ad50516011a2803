// Error texts follow the user's language: German with LANGUAGE=de, the
// original English where there is no catalog for the language.
#include <Quenor/error.h>

#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;

// Each data row sets one LANGUAGE value, builds an Error with the fixed detail text "boom" and
// compares its whole errorText() with the expected string. initTestCase() pins the other locale
// variables once, and cleanup() takes LANGUAGE away after each row, so that a language does not
// carry over into the next one.
class TestErrorTranslation : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void followsLanguage_data();
    void followsLanguage();
};

void TestErrorTranslation::initTestCase()
{
    // LC_ALL and LC_MESSAGES go and LANG is fixed, so that the machine's own locale does not pick
    // the texts.
    qunsetenv("LC_ALL");
    qunsetenv("LC_MESSAGES");
    qputenv("LANG", "C");
}

void TestErrorTranslation::cleanup()
{
    qunsetenv("LANGUAGE");
}

void TestErrorTranslation::followsLanguage_data()
{
    QTest::addColumn<QByteArray>("language");
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("responseCode");
    QTest::addColumn<QString>("text");

    // A 404 has a wording of its own, put before the detail text, with the number in brackets
    // after it.
    QTest::newRow("de, short reason and status") << QByteArray("de") << int(ErrRequest) << 404
                                                 << u"Bei der Anfrage ist ein Problem aufgetreten.\n"
                                                    u"Ressource nicht gefunden: boom (404)."_s;
    QTest::newRow("de, transfer text kept")
        << QByteArray("de") << int(ErrCollectionDelete) << 500
        << u"Bei der Anfrage ist ein Problem aufgetreten. Die Sammlung wurde nicht vom Server gelöscht.\n"
           u"boom (500)."_s;
    // Status 0 drops the bracketed number and the full stop: the second line is just "boom".
    QTest::newRow("de, no status")
        << QByteArray("de") << int(ErrItemCreate) << 0
        << u"Bei der Anfrage ist ein Problem aufgetreten. Der Eintrag wurde auf dem Server nicht angelegt.\n"
           u"boom"_s;
    QTest::newRow("de, plain message")
        << QByteArray("de") << int(ErrCollectionFetch) << 0 << u"Ungültige Antworten vom Server"_s;
    // Neither "boom" nor 409 appears in the expected text; this message stands alone.
    QTest::newRow("de, invalid sync token")
        << QByteArray("de") << int(ErrSyncTokenInvalid) << 409
        << u"Der Server akzeptiert den Synchronisationsstand der Sammlung nicht mehr; sie muss vollständig "
           "aufgelistet werden."_s;
    QTest::newRow("de_DE.UTF-8") << QByteArray("de_DE.UTF-8") << int(ErrCollectionFetch) << 0
                                 << u"Ungültige Antworten vom Server"_s;
    QTest::newRow("no catalog") << QByteArray("ja") << int(ErrCollectionFetch) << 0
                                << u"Invalid responses from backend"_s;
    QTest::newRow("not set") << QByteArray() << int(ErrRequest) << 404
                             << u"There was a problem with the request.\nResource not found: boom (404)."_s;
}

void TestErrorTranslation::followsLanguage()
{
    QFETCH(QByteArray, language);
    QFETCH(int, number);
    QFETCH(int, responseCode);
    QFETCH(QString, text);
    // The "not set" row passes a null array and must leave the variable unset, not set to an empty
    // value.
    if (!language.isEmpty()) {
        qputenv("LANGUAGE", language);
    }
    QCOMPARE(Error(ErrorNumber(number), responseCode, u"boom"_s, 0).errorText(), text);
}

QTEST_GUILESS_MAIN(TestErrorTranslation)
#include "tst_errortranslation.moc"
