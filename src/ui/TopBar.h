#pragma once

#include <QFrame>
#include <QWidget>

class QLabel;
class QMenu;
class QSlider;
class QToolButton;

namespace nuvra {

class MeetingRecorder;
class OpacitySetting;

// "Fundo do painel": the slider for the panel's background strength and its percentage.
class OpacityPopup : public QFrame
{
    Q_OBJECT
public:
    explicit OpacityPopup(OpacitySetting &opacity, QWidget *parent = nullptr);

    QSlider *slider() const { return m_slider; }
    QLabel *percent() const { return m_percent; }

private:
    OpacitySetting &m_opacity;
    QSlider *m_slider;
    QLabel *m_percent;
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
    // "Mais opções": opens the given menu (the tray's, so that both offer the same items).
    QToolButton *menuButton() const { return m_menuButton; }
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
    QToolButton *m_menuButton;
    QLabel *m_dot;
    OpacityPopup *m_popup = nullptr;
};

} // namespace nuvra
