#pragma once

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QPixmap>

namespace nuvra {

// The symbols the panel uses, drawn by the program itself so that no icon theme is needed.
enum class Symbol { mic, stop, check, personWave, headphones, eyeSlash, halfCircle, minus, xmark, ellipsis };

QIcon symbolIcon(Symbol symbol, const QColor &color, int size = 16);
// The program's own icon: a white microphone on a rounded violet square.
QPixmap appIconPixmap(int size);
QIcon appIcon();
// base with a red dot in its lower right corner (ringed in white, so it stands out on any tray): the tray's
// icon while recording.
QIcon withRecordingDot(const QIcon &base);
// A filled circle, for the recording indicator.
QPixmap dotPixmap(int size, const QColor &color);

// A symbol in a colour of the current scheme, drawn again when the scheme changes.
class SymbolLabel : public QLabel
{
    Q_OBJECT
public:
    // color: picks the colour from the palette of the scheme in use.
    SymbolLabel(Symbol symbol, QColor (*color)(const QPalette &), int size, QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;

private:
    void paintSymbol();

    Symbol m_symbol;
    QColor (*m_color)(const QPalette &);
    int m_size;
};

} // namespace nuvra
