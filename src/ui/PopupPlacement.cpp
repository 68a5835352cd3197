#include "ui/PopupPlacement.h"

#include <algorithm>

namespace nuvra {

namespace {
constexpr int gap = 4;   // between the control and the popup
constexpr int inset = 6; // a popup stays this far inside the panel's edges, where it fits
} // namespace

QPoint popupPosition(const QRect &anchor, const QSize &size, const QRect &panel, const QRect &screen)
{
    int x = anchor.center().x() + 1 - size.width() / 2;
    // Inside the panel first (the card's rounded edge stays visible), then inside the screen, which wins.
    const int panelRight = panel.right() + 1 - inset - size.width();
    x = std::max(std::min(x, panelRight), panel.left() + inset);
    x = std::max(std::min(x, screen.right() + 1 - size.width()), screen.left());
    int y = anchor.bottom() + 1 + gap;
    if (y + size.height() > screen.bottom() + 1 && anchor.top() - gap - size.height() >= screen.top())
        y = anchor.top() - gap - size.height();
    y = std::max(std::min(y, screen.bottom() + 1 - size.height()), screen.top());
    return {x, y};
}

} // namespace nuvra
