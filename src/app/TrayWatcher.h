#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace nuvra {

// Whether the desktop shows tray icons: a tray can appear while the program runs (an AppIndicator extension
// switched on) and go away (the panel that held it ended). QSystemTrayIcon reports neither change.
class TrayWatcher : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds interval{2000};

    // probe: answers whether a tray exists now; asked again every interval.
    explicit TrayWatcher(std::function<bool()> probe, QObject *parent = nullptr);
    // Asks the probe again only when notifier's changeSignal tells of a change: no timer wakes the program.
    TrayWatcher(std::function<bool()> probe, QObject *notifier, const char *changeSignal,
                QObject *parent = nullptr);
    // The desktop's own tray through QSystemTrayIcon: on X11, asked again when Qt sees the tray window come
    // or go (only the X11 tray can change while the program runs: Qt reads the D-Bus tray's presence once);
    // elsewhere, every interval.
    static std::unique_ptr<TrayWatcher> forDesktop(QObject *parent = nullptr);

    bool available() const { return m_available; }

signals:
    void availableChanged(bool available);

private slots:
    void look();

private:
    std::function<bool()> m_probe;
    bool m_available;
    QTimer m_timer;
};

} // namespace nuvra
