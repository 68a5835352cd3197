#pragma once

#include <QString>
#include <QStringList>

namespace nuvra {

// The program's own folders under the user's cache, data and state folders: one level, named after the
// program
// (~/.cache/nuvra). Versions that named the organization too kept them one level deeper
// (~/.cache/nuvra/nuvra).
namespace appFolders {

// Names the program for Qt: its folders and its settings file (~/.config/nuvra/nuvra.conf, where it has
// always been).
void nameProgram();
// This program's cache, data and state folders, as nameProgram() names them.
QStringList all();
// Moves what a deeper folder of an earlier version holds (folder/nuvra/…) up into folder, once: entries that
// folder already holds are merged, the emptied folder goes. False when something could not be moved.
bool moveUpFromEarlierVersion(const QString &folder);

} // namespace appFolders

} // namespace nuvra
