#pragma once

#include <QString>
#include <QVariant>

namespace nuvra {

// Writes one setting to the settings file at once. A file the disk refuses keeps its last whole version; the
// failure goes to DiskWrites, and the value holds for this run and is written with the next change. False
// then.
bool saveSetting(const QString &key, const QVariant &value);

} // namespace nuvra
