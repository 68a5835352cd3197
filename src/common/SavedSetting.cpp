#include "common/SavedSetting.h"

#include "common/DiskWrites.h"

#include <QSettings>

#include <cerrno>

namespace nuvra {

bool saveSetting(const QString &key, const QVariant &value)
{
    QSettings settings;
    settings.setValue(key, value);
    errno = 0;
    settings.sync();
    const QString folder = DiskWrites::folderOf(settings.fileName());
    if (settings.status() != QSettings::NoError) {
        DiskWrites::failed(folder, errno);
        return false;
    }
    DiskWrites::succeeded(folder);
    return true;
}

} // namespace nuvra
