#include "ui/LevelMeter.h"

#include "recording/SourceActivity.h"
#include "ui/LinesDelegate.h"
#include "ui/Style.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <vector>

namespace nuvra {

namespace {

constexpr int segmentWidth = 4;
constexpr int segmentGap = 2;
constexpr int segmentHeight = 8;
constexpr int nameGap = 6;
// The level that lights every segment: speech close to the microphone, a loud call.
constexpr double fullLevel = 0.5;

int barWidth()
{
    return LevelMeter::segmentCount * segmentWidth + (LevelMeter::segmentCount - 1) * segmentGap;
}

// A label to screen readers, whose value is the state in words: its name says it all, so nothing reads a
// number.
class LevelMeterAccessible : public QAccessibleWidget
{
public:
    explicit LevelMeterAccessible(LevelMeter *meter) : QAccessibleWidget(meter, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override
    {
        const auto *meter = static_cast<const LevelMeter *>(widget());
        if (t == QAccessible::Value)
            return LevelMeter::stateText(meter->hearsSound());
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface *accessibleFactory(const QString &, QObject *object)
{
    if (auto *meter = qobject_cast<LevelMeter *>(object))
        return new LevelMeterAccessible(meter);
    return nullptr;
}

} // namespace

// One timer for every meter that reads: the meters of a row wake the GUI thread once a frame, and what they
// repaint reaches the screen in one pass. Lives on the GUI thread, as long as the application.
class MeterClock : public QObject
{
public:
    static MeterClock &instance()
    {
        static QPointer<MeterClock> clock;
        if (!clock)
            clock = new MeterClock(qApp);
        return *clock;
    }

    void add(LevelMeter *meter)
    {
        m_meters.push_back(meter);
        if (!m_timer.isActive())
            m_timer.start();
    }
    void remove(LevelMeter *meter)
    {
        std::erase(m_meters, meter);
        if (m_meters.empty())
            m_timer.stop();
    }

private:
    explicit MeterClock(QObject *parent) : QObject(parent)
    {
        m_timer.setInterval(LevelMeter::frameInterval);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            // A meter may stop reading in its turn.
            const std::vector<LevelMeter *> meters = m_meters;
            for (LevelMeter *meter : meters)
                if (meter->m_reading)
                    meter->readLevel();
        });
    }

    QTimer m_timer;
    std::vector<LevelMeter *> m_meters;
};

int litSegments(double level, int segments)
{
    if (!(level >= SourceActivity::soundThreshold))
        return 0;
    const double low = std::log10(SourceActivity::soundThreshold);
    const double share = (std::log10(std::min(level, fullLevel)) - low) / (std::log10(fullLevel) - low);
    // The threshold itself lights the first segment: sound is never shown as nothing.
    return std::clamp(1 + int(share * (segments - 1) + 0.5), 1, segments);
}

LevelMeter::LevelMeter(QString name, LevelReader level, QWidget *parent)
    : QWidget(parent), m_name(std::move(name)), m_level(std::move(level))
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setFont(style::font(style::Text::caption));
    m_nameWidth = fontMetrics().horizontalAdvance(m_name);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(m_name + QStringLiteral(": ") + stateText(false));
}

LevelMeter::~LevelMeter()
{
    setReading(false);
}

QString LevelMeter::stateText(bool hearsSound)
{
    return hearsSound ? QStringLiteral("com som") : QStringLiteral("sem som");
}

void LevelMeter::setLive(bool live)
{
    if (live == m_live)
        return;
    m_live = live;
    if (!live) {
        m_otherSince.reset();
        setLit(0);
        setHearsSound(false);
    }
    updateReading();
}

QSize LevelMeter::sizeHint() const
{
    return {m_nameWidth + nameGap + barWidth(), std::max(fontMetrics().height(), segmentHeight)};
}

void LevelMeter::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A window restored after an expose already showed its widgets tells them nothing more: its state change
    // is what says the meter is on screen again.
    if (window() != m_window) {
        if (m_window)
            m_window->removeEventFilter(this);
        m_window = window();
        m_window->installEventFilter(this);
    }
    updateReading();
}

bool LevelMeter::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::WindowStateChange)
        updateReading();
    return QWidget::eventFilter(watched, event);
}

// Also for a minimised window: Qt hides its widgets from their own point of view (spontaneously), while
// isVisible() stays true.
void LevelMeter::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    setReading(false);
    m_otherSince.reset();
}

void LevelMeter::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        m_nameWidth = fontMetrics().horizontalAdvance(m_name);
        updateGeometry();
    }
}

void LevelMeter::updateReading()
{
    // A widget shown inside a minimised window (a recording started from the tray) is not on screen yet.
    const bool onScreen = isVisible() && !window()->isMinimized();
    const bool wasReading = m_reading;
    setReading(m_live && m_level && onScreen);
    if (m_reading && !wasReading)
        readLevel();
}

void LevelMeter::setReading(bool reading)
{
    if (reading == m_reading)
        return;
    m_reading = reading;
    if (reading)
        MeterClock::instance().add(this);
    else
        MeterClock::instance().remove(this);
}

void LevelMeter::readLevel()
{
    if (window()->isMinimized()) {
        setReading(false);
        return;
    }
    const double level = m_level();
    setLit(litSegments(level, segmentCount));
    const bool hears = level >= SourceActivity::soundThreshold;
    if (hears == m_hearsSound) {
        m_otherSince.reset();
        return;
    }
    const auto now = m_now();
    if (!m_otherSince)
        m_otherSince = now;
    if (now - *m_otherSince >= (hears ? soundHold : silenceHold)) {
        m_otherSince.reset();
        setHearsSound(hears);
    }
}

QRect LevelMeter::barRect() const
{
    return {m_nameWidth + nameGap, (height() - segmentHeight) / 2, barWidth(), segmentHeight};
}

void LevelMeter::setLit(int lit)
{
    if (lit == m_lit)
        return;
    // Only the segments that changed: the name stays as it was painted.
    const int from = std::min(lit, m_lit), to = std::max(lit, m_lit);
    const QRect bar = barRect();
    m_lit = lit;
    update(bar.left() + from * (segmentWidth + segmentGap), bar.top(),
           (to - from) * (segmentWidth + segmentGap) - segmentGap, bar.height());
}

void LevelMeter::setHearsSound(bool hears)
{
    if (hears == m_hearsSound)
        return;
    m_hearsSound = hears;
    // Renaming tells screen readers (a NameChanged event), once per change of state.
    setAccessibleName(m_name + QStringLiteral(": ") + stateText(hears));
}

void LevelMeter::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    const QColor colour = speakerColor(m_name, palette());
    const QRect nameRect(0, 0, m_nameWidth, height());
    if (event->rect().intersects(nameRect)) {
        p.setPen(colour);
        p.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_name);
    }
    // Unlit segments as faint ones: the meter's extent shows in silence too, in both schemes.
    QColor unlit = colour;
    unlit.setAlphaF(0.25f);
    const QRect bar = barRect();
    for (int i = 0; i < segmentCount; ++i) {
        const QRect segment(bar.left() + i * (segmentWidth + segmentGap), bar.top(), segmentWidth,
                            bar.height());
        if (event->rect().intersects(segment))
            p.fillRect(segment, i < m_lit ? colour : unlit);
    }
}

} // namespace nuvra
