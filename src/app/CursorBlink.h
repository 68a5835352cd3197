#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>

namespace nuvra {

// A text cursor stops blinking once nobody has typed or clicked for a while, as GTK's does (its
// cursor-blink-timeout): the panel stays on screen for hours, often with its sign-in or title field focused,
// and each blink repaints it and wakes the program twice a second. The cursor stays shown, and blinks again
// at the next key press or click.
class CursorBlink : public QObject
{
public:
    static constexpr std::chrono::milliseconds timeout{10000};

    // Watches the whole application's input from here on; the blink rate is the desktop's.
    explicit CursorBlink(QObject *parent = nullptr);
    ~CursorBlink() override;

    bool blinking() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void stop();

    int m_flashTime; // the desktop's, in ms; 0 when it does not blink at all
    QTimer m_quiet;
};

} // namespace nuvra
