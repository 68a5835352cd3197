#include "ui/OpacitySetting.h"
#include "common/SavedSetting.h"

#include <QSettings>

#include <cmath>

namespace nuvra {

OpacitySetting::OpacitySetting(QObject *parent) : QObject(parent)
{
    bool ok = false;
    const double stored = QSettings().value(QString::fromLatin1(key)).toDouble(&ok);
    m_value = ok ? stored : defaultValue;
}

void OpacitySetting::setValue(double value)
{
    if (value == m_value)
        return;
    m_value = value;
    saveSetting(QString::fromLatin1(key), value);
    emit changed(value);
}

QString OpacitySetting::percentText(double value)
{
    if (!std::isfinite(value))
        return QStringLiteral("—");
    // Rounded: 0.57 is 56.99… in binary, and the slider's whole percents must read as themselves.
    return QString::number(static_cast<qint64>(std::llround(value * 100))) + u'%';
}

} // namespace nuvra
