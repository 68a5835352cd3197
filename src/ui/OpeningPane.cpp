/*
 * Shows the app icon above a short message, with no control that could take the keyboard focus.
 */
#include "ui/OpeningPane.h"

#include "ui/Icons.h"
#include "ui/Style.h"

#include <QLabel>
#include <QVBoxLayout>

namespace nuvra {

OpeningPane::OpeningPane(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(12);
    // One share of the spare height goes above and two below: of 90 spare pixels, 30 lie above the
    // icon and 60 under the message.
    layout->addStretch(1);
    auto *icon = new QLabel(this);
    icon->setPixmap(appIconPixmap(48));
    icon->setAlignment(Qt::AlignCenter);
    icon->setAccessibleName(QStringLiteral("Nuvra IA"));
    layout->addWidget(icon);
    m_message = new QLabel(QStringLiteral("Abrindo sua sessão…"), this);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setFont(style::font(style::Text::callout));
    style::setRole(m_message, style::Role::secondary);
    layout->addWidget(m_message);
    layout->addStretch(2);
}

} // namespace nuvra
