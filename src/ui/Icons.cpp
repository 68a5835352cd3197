#include "ui/Icons.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

namespace nuvra {

namespace {

// Paints into a 16 × 16 design grid scaled to the pixmap.
void drawSymbol(QPainter &p, Symbol symbol, const QColor &color)
{
    QPen pen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (symbol) {
    case Symbol::mic:
        p.setBrush(color);
        p.drawRoundedRect(QRectF(5.5, 1.5, 5, 8.5), 2.5, 2.5);
        p.setBrush(Qt::NoBrush);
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
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        for (qreal x : {3.5, 8.0, 12.5})
            p.drawEllipse(QPointF(x, 8), 1.5, 1.5);
        break;
    }
}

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

QPixmap appIconPixmap(int size)
{
    QPixmap pixmap = canvas(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 16.0, size / 16.0);
    QLinearGradient fill(0, 0, 16, 16);
    fill.setColorAt(0, QColor(0x7c, 0x4d, 0xff));
    fill.setColorAt(1, QColor(0x4a, 0x2b, 0xc2));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    // About the corner radius of 5 at 22 points.
    p.drawRoundedRect(QRectF(0, 0, 16, 16), 3.6, 3.6);
    p.translate(1.6, 1.6);
    p.scale(0.8, 0.8);
    drawSymbol(p, Symbol::mic, Qt::white);
    p.end();
    return pixmap;
}

QIcon appIcon()
{
    QIcon icon;
    for (int size : {16, 22, 32, 48, 64, 128, 256})
        icon.addPixmap(appIconPixmap(size));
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
