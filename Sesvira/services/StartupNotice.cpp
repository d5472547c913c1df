/*
 * Builds the text that ends a startup notification and broadcasts it to the X root window over a
 * short-lived connection of its own. endStartupNotice() escapes the id through
 * startupRemoveMessage(), cuts the text into client messages sent from an unmapped window, and
 * waits for the server before it disconnects.
 */
#include "Sesvira/services/StartupNotice.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Sesvira {

namespace {

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    // The 0 has the server create a missing atom. The reply is heap memory the caller must free;
    // after an error it is null, which yields XCB_ATOM_NONE.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

} // namespace

QByteArray startupRemoveMessage(const QByteArray& id) {
    QByteArray quoted;
    for (const char c : id) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return "remove: ID=\"" + quoted + '"';
}

void endStartupNotice(const QByteArray& id) {
    if (id.isEmpty()) {
        return;
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    // xcb_connect() returns an object even when it fails, and that one needs xcb_disconnect() too.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    // The message names a window of the sender; an unmapped one serves.
    const xcb_window_t sender = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, sender, screen->root, -100, -100, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t begin = internAtom(connection, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = internAtom(connection, "_NET_STARTUP_INFO");

    // The text with its closing NUL, in pieces of 20 bytes: the first under the "begin" type.
    const QByteArray message = startupRemoveMessage(id) + '\0';
    // A 20-character id gives 34 bytes with the NUL: one message of 20, then one of 14 whose last
    // 6 bytes stay zero from the memset.
    for (qsizetype offset = 0; offset < message.size(); offset += 20) {
        xcb_client_message_event_t event;
        std::memset(&event, 0, sizeof event);
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 8;
        event.window = sender;
        event.type = offset == 0 ? begin : more;
        std::memcpy(event.data.data8, message.constData() + offset,
                    size_t(std::min<qsizetype>(20, message.size() - offset)));
        xcb_send_event(connection, 0, screen->root, XCB_EVENT_MASK_PROPERTY_CHANGE,
                       reinterpret_cast<const char*>(&event));
    }
    xcb_destroy_window(connection, sender);
    // A round trip, so the server has handled the messages before the connection closes.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
}

} // namespace Sesvira
