#pragma once

#include <QObject>
#include <QString>

namespace nuvra {

// How strongly the panel's background covers what lies behind it; kept in the user's settings, written at once on
// every change.
class OpacitySetting : public QObject
{
    Q_OBJECT
public:
    static constexpr const char *key = "nuvra.opacity";
    static constexpr double defaultValue = 0.92;
    static constexpr double minimum = 0.35;
    static constexpr double maximum = 1.0;

    explicit OpacitySetting(QObject *parent = nullptr);

    double value() const { return m_value; }
    void setValue(double value);

    // The value as the popover writes it: the nearest whole percent ("92%"; 0.57 reads "57%").
    static QString percentText(double value);

signals:
    void changed(double value);

private:
    double m_value = defaultValue;
};

} // namespace nuvra
