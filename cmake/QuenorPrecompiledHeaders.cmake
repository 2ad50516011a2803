# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
# Qt's headers are most of what each source file of the tree compiles.
# Parsing them once per target, not once per file, takes about a third off
# every build (and more off the tests, which all include QtTest).
option(QUENOR_PRECOMPILE_HEADERS "Precompile the Qt headers the sources share" ON)

set(QUENOR_PCH_CORE
    <QByteArray> <QCoreApplication> <QDateTime> <QDir> <QFile> <QFileInfo> <QHash>
    <QJsonArray> <QJsonDocument> <QJsonObject> <QList> <QMap> <QObject> <QPointer>
    <QRegularExpression> <QSet> <QSharedData> <QString> <QStringList> <QTimer> <QUrl>
    <QVariant>)
set(QUENOR_PCH_NETWORK <QNetworkAccessManager> <QNetworkReply> <QNetworkRequest>)
set(QUENOR_PCH_XML <QDomDocument> <QDomElement> <QXmlStreamReader> <QXmlStreamWriter>)
set(QUENOR_PCH_TEST <QProcess> <QSignalSpy> <QTemporaryDir> <QTest>)

# quenor_precompile(TARGET HEADER...): TARGET's sources see HEADERs first.
function(quenor_precompile target)
    if(QUENOR_PRECOMPILE_HEADERS)
        target_precompile_headers(${target} PRIVATE ${ARGN})
    endif()
endfunction()

# quenor_precompile_reuse(TARGET FROM): TARGET takes FROM's precompiled
# headers; both must be compiled with the same flags and definitions.
function(quenor_precompile_reuse target from)
    if(QUENOR_PRECOMPILE_HEADERS)
        target_precompile_headers(${target} REUSE_FROM ${from})
    endif()
endfunction()
