#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace nuvra {

// Whether the desktop shows tray icons, looked at again every few seconds: a tray can appear while the
// program runs (an AppIndicator extension switched on) and go away (the panel that held it ended). Qt reports
// neither change.
class TrayWatcher : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds interval{2000};

    // probe: answers whether a tray exists now (QSystemTrayIcon::isSystemTrayAvailable in the program).
    explicit TrayWatcher(std::function<bool()> probe, QObject *parent = nullptr);

    bool available() const { return m_available; }

signals:
    void availableChanged(bool available);

private:
    void look();

    std::function<bool()> m_probe;
    bool m_available;
    QTimer m_timer;
};

} // namespace nuvra
