/*
 * Sets a window property over Qt's own xcb connection, and returns without effect when the
 * platform is not xcb or the connection or atom cannot be had.
 */
#include "app/Workspaces.h"

#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstring>

namespace nuvra {

namespace {
xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    // The 0 has the server create the name if it does not exist yet; waiting for the reply costs a
    // round trip.
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    // The caller owns an xcb reply, and free() accepts the null of a failed one.
    free(reply);
    return value;
}
} // namespace

void showOnAllWorkspaces(QWidget *window)
{
    if (QGuiApplication::platformName() != u"xcb")
        return;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    const xcb_atom_t desktop = atom(connection, "_NET_WM_DESKTOP");
    if (desktop == XCB_ATOM_NONE)
        return;
    // 0xFFFFFFFF: every desktop. Read by the window manager when the window is mapped.
    const quint32 all = 0xFFFFFFFF;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()), desktop,
                        XCB_ATOM_CARDINAL, 32, 1, &all);
    // xcb only buffers the request until a flush.
    xcb_flush(connection);
}

} // namespace nuvra
