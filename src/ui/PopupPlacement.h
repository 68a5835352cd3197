#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace nuvra {

// Where a popup of the given size goes under the control it belongs to (anchor): below it (above when the
// screen ends first), centred on it as far as the panel's width allows, and never past the screen. All in
// global coordinates.
QPoint popupPosition(const QRect &anchor, const QSize &size, const QRect &panel, const QRect &screen);

} // namespace nuvra
