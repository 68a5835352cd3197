#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace nuvra {

// The symbols the panel uses, drawn by the program itself so that no icon theme is needed.
enum class Symbol { mic, stop, check, personWave, headphones, eyeSlash, halfCircle, minus, xmark };

QIcon symbolIcon(Symbol symbol, const QColor &color, int size = 16);
// The program's own icon: a white microphone on a rounded violet square.
QPixmap appIconPixmap(int size);
QIcon appIcon();
// A filled circle, for the recording indicator.
QPixmap dotPixmap(int size, const QColor &color);

} // namespace nuvra
