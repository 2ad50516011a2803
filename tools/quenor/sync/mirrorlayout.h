#pragma once

#include <Quenor/displaytext.h>

#include <QString>

// The names of the files in a collection folder besides the items. The
// tool's own are hidden; "displayname" and "color" are the vdir metadata
// that khal, khard and vdirsyncer read.
namespace MirrorLayout {

inline QString metadataFile()
{
    return QStringLiteral(".collection.json");
}
inline QString displayNameFile()
{
    return QStringLiteral("displayname");
}
inline QString colorFile()
{
    return QStringLiteral("color");
}

// How a one-line vdir metadata file holds `value`: one line without control
// characters, as programs that print it show it on a terminal.
inline QByteArray metaFileContent(const QString &value)
{
    return value.isEmpty() ? QByteArray() : Quenor::DisplayText::singleLine(value).toUtf8() + '\n';
}

} // namespace MirrorLayout
