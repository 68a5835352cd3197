#pragma once

#include <QFrame>
#include <QWidget>

class QLabel;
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

// The panel's top bar: icon, name, the recording indicator with the elapsed time, and the transparency,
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
    OpacityPopup *opacityPopup() const { return m_popup; }

signals:
    void minimizeRequested();
    void hideRequested();

private:
    void updateIndicator();
    void toggleOpacityPopup();

    MeetingRecorder &m_recorder;
    OpacitySetting &m_opacity;
    QWidget *m_indicator;
    QLabel *m_elapsed;
    QToolButton *m_opacityButton;
    QToolButton *m_minimizeButton;
    QToolButton *m_hideButton;
    OpacityPopup *m_popup = nullptr;
};

} // namespace nuvra
