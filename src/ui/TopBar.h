#pragma once

#include <QFrame>
#include <QMenu>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

class QLabel;
class QSlider;

namespace nuvra {

class MeetingRecorder;
class OpacitySetting;

// "Fundo do painel": the slider for the panel's background strength and its percentage. The slider works in
// whole percents (1 % an arrow, 10 % a page), and tells screen readers the percentage.
class OpacityPopup : public QFrame
{
    Q_OBJECT
public:
    explicit OpacityPopup(OpacitySetting &opacity, QWidget *parent = nullptr);
    // Hangs the popover from anchor (global), inside the panel and the screen.
    void showUnder(const QRect &anchor, const QRect &panel);

    QSlider *slider() const { return m_slider; }
    QLabel *percent() const { return m_percent; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    OpacitySetting &m_opacity;
    QSlider *m_slider;
    QLabel *m_percent;
};

// "Mais opções": a button that opens its menu by mouse, by keyboard (Space, Enter, Down) and by its
// accessible "ShowMenu" action, below itself and inside the panel's width. The menu is its own, with the
// actions of a source menu (the tray's), and is a child of the button for screen readers, read item by item.
class MenuButton : public QToolButton
{
    Q_OBJECT
public:
    explicit MenuButton(QWidget *parent = nullptr);

    QMenu *popupMenu() const { return m_menu; }
    // The actions to offer: those of source, in its order, taken again each time the menu opens.
    void setSource(QMenu *source);
    QMenu *source() const { return m_source; }
    // From the keyboard or a screen reader the first item is selected, so that arrows and Enter go on from
    // it.
    void openMenu(bool selectFirst);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void takeActions();

    QMenu *m_menu;
    QPointer<QMenu> m_source;
};

// The panel's top bar: icon, name, the recording indicator with the elapsed time, and the transparency, menu,
// minimise and hide buttons.
class TopBar : public QWidget
{
    Q_OBJECT
public:
    TopBar(MeetingRecorder &recorder, OpacitySetting &opacity, QWidget *parent = nullptr);

    QWidget *recordingIndicator() const { return m_indicator; }
    QLabel *elapsedLabel() const { return m_elapsed; }
    QToolButton *opacityButton() const { return m_opacityButton; }
    QToolButton *minimizeButton() const { return m_minimizeButton; }
    QToolButton *hideButton() const { return m_hideButton; }
    // "Mais opções": offers the items of the given menu (the tray's, so that both offer the same items).
    MenuButton *menuButton() const { return m_menuButton; }
    void setMenu(QMenu *menu);
    // Without a tray, hiding would only repeat "Minimizar": the hide button goes.
    void setHideAvailable(bool available);
    OpacityPopup *opacityPopup() const { return m_popup; }

protected:
    void changeEvent(QEvent *event) override;

signals:
    void minimizeRequested();
    void hideRequested();

private:
    void updateIndicator();
    void toggleOpacityPopup();
    void paintSymbols();

    MeetingRecorder &m_recorder;
    OpacitySetting &m_opacity;
    QWidget *m_indicator;
    QLabel *m_elapsed;
    QToolButton *m_opacityButton;
    QToolButton *m_minimizeButton;
    QToolButton *m_hideButton;
    MenuButton *m_menuButton;
    QLabel *m_dot;
    OpacityPopup *m_popup = nullptr;
};

} // namespace nuvra
