#pragma once

#include <QWidget>

class QSizeGrip;

namespace nuvra {

// The panel window: frameless, translucent, above other windows, movable by its background and resizable from
// its corner. Closing hides it where a tray can bring it back and minimises it elsewhere, so a program that
// may be recording never goes out of reach; its frame is saved under "RovodEVPanel" and restored at the next
// launch.
class FloatingPanel : public QWidget
{
    Q_OBJECT
public:
    static constexpr const char *frameKey = "RovodEVPanel";
    static constexpr QSize initialSize{400, 540};
    static constexpr QSize smallestSize{340, 300};

    // content: the panel's view, which the panel takes over. trayAvailable: without a tray the panel is an
    // ordinary window, so that minimising never leaves it out of reach.
    FloatingPanel(QWidget *content, bool trayAvailable, QWidget *parent = nullptr);

    // Restores the saved frame, or places the panel 40 px from the right and 60 px below the top of the primary
    // screen's available area.
    void placeAtLaunch();
    enum class Activation { activate, keepFocus };
    // Shows and raises the panel; keepFocus leaves the keyboard where it is (in the call the user is in).
    void bringForward(Activation activation = Activation::activate);
    void saveFrame();
    // A tray appeared or went away: without one the panel is an ordinary window (in the task bar).
    void setTrayAvailable(bool available);
    bool trayAvailable() const { return m_trayAvailable; }
    // The program ends: from now on a close closes (a panel that minimises instead would keep Qt from ending
    // the program where there is no tray).
    void allowClose() { m_closing = true; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    static Qt::WindowFlags flagsFor(bool trayAvailable);

    QSizeGrip *m_grip;
    bool m_trayAvailable;
    bool m_placed = false;
    bool m_shownOnce = false;
    bool m_closing = false;
};

} // namespace nuvra
