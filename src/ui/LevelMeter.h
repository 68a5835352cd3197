#pragma once

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

namespace nuvra {

// How many of a meter's segments a level (a root mean square) lights: none below the level that counts as
// sound, all from -6 dBFS, evenly in decibels between.
int litSegments(double level, int segments);

// A source's live level as a small segmented meter after its name ("Você", "Participantes"), in the speaker's
// colour of the transcript. It reads the level itself, ten times a second and only while it is live
// and on screen (not in a hidden or minimised panel), and repaints only when a segment lights or goes out.
// Screen readers get one object named "Você: com som" or "Você: sem som", renamed only when the other state
// has held for a while, never with a number.
class LevelMeter : public QWidget
{
    Q_OBJECT
public:
    using LevelReader = std::function<double()>;

    // Ten frames a second: each repaint of the translucent panel costs about 0.4 ms of the GUI thread, which
    // at 15 a second would be most of what a recording costs there.
    static constexpr std::chrono::milliseconds frameInterval{100};
    static constexpr int segmentCount = 8;
    // How long the sound must last, and the silence, before a screen reader is told.
    static constexpr std::chrono::milliseconds soundHold{500};
    static constexpr std::chrono::milliseconds silenceHold{2000};

    // name: the speaker's name as the transcript writes it. level: reads the source's level (a root mean
    // square), on the GUI thread.
    LevelMeter(QString name, LevelReader level, QWidget *parent = nullptr);
    ~LevelMeter() override;

    const QString &name() const { return m_name; }
    // Only a live meter reads its source (while a recording runs); otherwise it shows no sound.
    void setLive(bool live);
    bool live() const { return m_live; }
    // Whether it reads its source now.
    bool reading() const { return m_reading; }
    int lit() const { return m_lit; }
    // What screen readers are told: that the source has sound.
    bool hearsSound() const { return m_hearsSound; }
    static QString stateText(bool hearsSound);
    // Tests only: where the meter reads the time that its holds are counted in.
    void setTimeSource(std::function<std::chrono::steady_clock::time_point()> now) { m_now = std::move(now); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class MeterClock;

    void updateReading();
    void setReading(bool reading);
    void readLevel();
    QRect barRect() const;
    void setLit(int lit);
    void setHearsSound(bool hears);

    QString m_name;
    LevelReader m_level;
    int m_nameWidth = 0; // measured once per font: measuring shapes the text
    bool m_reading = false;
    // The window whose minimising and restoring it follows.
    QPointer<QWidget> m_window;
    bool m_live = false;
    int m_lit = 0;
    bool m_hearsSound = false;
    // Since when the level has said the other thing than screen readers were told.
    std::optional<std::chrono::steady_clock::time_point> m_otherSince;
    std::function<std::chrono::steady_clock::time_point()> m_now = [] { return std::chrono::steady_clock::now(); };
};

} // namespace nuvra
