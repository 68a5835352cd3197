/*
 * Paints the program's icons with QPainter, in a 16 by 16 grid scaled to the size asked for.
 * symbolIcon, appIconPixmap, withRecordingDot and dotPixmap start from canvas, a transparent
 * pixmap in the screen's pixel ratio, and paint at once. appIcon instead returns an icon whose
 * AppIconEngine paints a size on first request and keeps it. Both forms of the program's icon go
 * through drawAppIcon, which reuses the microphone of drawSymbol. SymbolLabel stores a function
 * rather than a colour, so a palette change can fetch the new colour and repaint.
 */
#include "ui/Icons.h"

#include <QEvent>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <map>

namespace nuvra {

namespace {

// Paints into a 16 × 16 design grid scaled to the pixmap.
void drawSymbol(QPainter &p, Symbol symbol, const QColor &color)
{
    // The width is in grid units and scales with the icon: 1.6 gives 3.2 at size 32. Round caps
    // reach 0.8 past a line's end, so shapes must keep that far from the edge.
    QPen pen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (symbol) {
    case Symbol::mic:
        p.setBrush(color);
        p.drawRoundedRect(QRectF(5.5, 1.5, 5, 8.5), 2.5, 2.5);
        p.setBrush(Qt::NoBrush);
        // Angles are in sixteenths of a degree, counter-clockwise from three o'clock. This arc
        // runs from 200 to 340 degrees, the lower side, and its lowest point at 12.5 is where the
        // stem begins.
        p.drawArc(QRectF(3, 4.5, 10, 8), 200 * 16, 140 * 16);
        p.drawLine(QPointF(8, 12.5), QPointF(8, 14.5));
        break;
    case Symbol::stop:
        p.setBrush(color);
        p.drawRoundedRect(QRectF(3, 3, 10, 10), 2, 2);
        break;
    case Symbol::check: {
        p.setBrush(color);
        p.drawEllipse(QRectF(1, 1, 14, 14));
        // The tick is white whatever colour was passed, to show against the disc filled with that
        // colour.
        p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath tick;
        tick.moveTo(4.5, 8.2);
        tick.lineTo(7, 10.7);
        tick.lineTo(11.5, 5.5);
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
        break;
    }
    case Symbol::personWave:
        p.drawEllipse(QRectF(3, 2, 4.5, 4.5));
        p.drawArc(QRectF(1, 8, 8.5, 9), 0, 180 * 16);
        // From -60 to +60 degrees: the right-hand side of two ellipses, the second larger, as
        // waves leaving the figure.
        p.drawArc(QRectF(9, 4, 4, 6), -60 * 16, 120 * 16);
        p.drawArc(QRectF(9, 2, 6.5, 10), -60 * 16, 120 * 16);
        break;
    case Symbol::headphones:
        p.drawArc(QRectF(2, 2, 12, 12), 0, 180 * 16);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(2, 8.5, 3, 5), 1, 1);
        p.drawRoundedRect(QRectF(11, 8.5, 3, 5), 1, 1);
        break;
    case Symbol::eyeSlash: {
        QPainterPath eye;
        eye.moveTo(1.5, 8);
        // The curve reaches half way to its control point: from 8 towards 1.5, the upper lid peaks
        // at 4.75, and the lower one at 11.25.
        eye.quadTo(8, 1.5, 14.5, 8);
        eye.quadTo(8, 14.5, 1.5, 8);
        p.drawPath(eye);
        p.drawEllipse(QRectF(6, 6, 4, 4));
        p.drawLine(QPointF(2.5, 13.5), QPointF(13.5, 2.5));
        break;
    }
    case Symbol::halfCircle:
        p.drawEllipse(QRectF(2, 2, 12, 12));
        p.setBrush(color);
        // From twelve o'clock through 180 degrees counter-clockwise, so the left half is filled.
        p.drawPie(QRectF(2, 2, 12, 12), 90 * 16, 180 * 16);
        break;
    case Symbol::minus:
        p.drawLine(QPointF(3.5, 8), QPointF(12.5, 8));
        break;
    case Symbol::xmark:
        p.drawLine(QPointF(4, 4), QPointF(12, 12));
        p.drawLine(QPointF(12, 4), QPointF(4, 12));
        break;
    case Symbol::ellipsis:
        // Without the outline the dots keep their radius of 1.5; the pen would add 0.8 around
        // them.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        for (qreal x : {3.5, 8.0, 12.5})
            p.drawEllipse(QPointF(x, 8), 1.5, 1.5);
        break;
    }
}

// size is in device-independent pixels: 16 at a ratio of 2 gives 32 by 32 real pixels, while
// painters still work in 0 to 16. The fill is needed because a new pixmap's content is undefined.
QPixmap canvas(int size)
{
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

} // namespace

QIcon symbolIcon(Symbol symbol, const QColor &color, int size)
{
    QPixmap pixmap = canvas(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 16.0, size / 16.0);
    drawSymbol(p, symbol, color);
    p.end();
    return QIcon(pixmap);
}

namespace {

// The program's icon in a square of size pixels, its origin at the top left.
void drawAppIcon(QPainter &p, int size)
{
    // Leaves the painter scaled and moved, so callers pass one they use for nothing afterwards.
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 16.0, size / 16.0);
    QLinearGradient fill(0, 0, 16, 16);
    fill.setColorAt(0, QColor(0x7c, 0x4d, 0xff));
    fill.setColorAt(1, QColor(0x4a, 0x2b, 0xc2));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    // About the corner radius of 5 at 22 points.
    p.drawRoundedRect(QRectF(0, 0, 16, 16), 3.6, 3.6);
    // Centres the symbol at four fifths of its size: 16 × 0.8 = 12.8, with 1.6 left on both sides.
    p.translate(1.6, 1.6);
    p.scale(0.8, 0.8);
    drawSymbol(p, Symbol::mic, Qt::white);
}

// Paints the icon at a size when it is first asked for: painting every size before the panel showed took a
// good part of the start-up, for sizes that were never used.
class AppIconEngine final : public QIconEngine
{
public:
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        // The shorter side decides, 22 for 22 by 30, and an empty size still gives a valid pixmap
        // of one pixel.
        const int side = std::max(1, std::min(size.width(), size.height()));
        // A side not asked for before gets a null pixmap here, which is what marks it as
        // unpainted.
        QPixmap &painted = m_painted[side];
        if (painted.isNull()) {
            painted = QPixmap(side, side);
            painted.fill(Qt::transparent);
            QPainter p(&painted);
            drawAppIcon(p, side);
        }
        return painted;
    }

    // What window managers and trays pick from (none shows the icon larger).
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        return {{16, 16}, {22, 22}, {32, 32}, {48, 48}, {64, 64}, {128, 128}};
    }

    // The copy takes the sizes painted so far with it; pixmaps share their data, so nothing is
    // painted again.
    QIconEngine *clone() const override { return new AppIconEngine(*this); }

private:
    std::map<int, QPixmap> m_painted; // by side
};

} // namespace

QPixmap appIconPixmap(int size)
{
    QPixmap pixmap = canvas(size);
    QPainter p(&pixmap);
    drawAppIcon(p, size);
    p.end();
    return pixmap;
}

QIcon appIcon()
{
    // QIcon takes ownership of the engine.
    return QIcon(new AppIconEngine);
}

QIcon withRecordingDot(const QIcon &base)
{
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap = canvas(side);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        base.paint(&p, QRect(0, 0, side, side));
        // The dot takes half the side. At 16 it spans 7.5 to 15.5 and its 1 pixel ring ends at 16,
        // the pixmap's edge.
        const qreal dot = side * 0.5;
        p.setPen(QPen(Qt::white, std::max(1.0, side / 16.0)));
        p.setBrush(QColor(0xe0, 0x2b, 0x2b));
        p.drawEllipse(QRectF(side - dot - 0.5, side - dot - 0.5, dot, dot));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QPixmap dotPixmap(int size, const QColor &color)
{
    QPixmap pixmap = canvas(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(0, 0, size, size));
    return pixmap;
}

// color must not be null: it is called here already, and again at palette changes.
SymbolLabel::SymbolLabel(Symbol symbol, QColor (*color)(const QPalette &), int size, QWidget *parent)
    : QLabel(parent), m_symbol(symbol), m_color(color), m_size(size)
{
    paintSymbol();
}

void SymbolLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        paintSymbol();
}

void SymbolLabel::paintSymbol()
{
    setPixmap(symbolIcon(m_symbol, m_color(palette())).pixmap(m_size, m_size));
}

} // namespace nuvra
