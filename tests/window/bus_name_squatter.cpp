// Takes a name on the session bus and never answers a call addressed to it: what a hung program, or
// one that took the launcher's name, looks like to a start of the launcher. Prints "owned" once the
// name is its own, then waits to be killed.
//
// usage: bus_name_squatter NAME   (the bus is the one of DBUS_SESSION_BUS_ADDRESS)
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Runs on GDBus's worker thread for every message; dropping a call means no reply, no error, ever.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: bus_name_squatter NAME\n", stderr);
        return 2;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "bus_name_squatter: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
    constexpr guint32 DO_NOT_QUEUE = 4, PRIMARY_OWNER = 1;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", argv[1], DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        std::fprintf(stderr, "bus_name_squatter: %s\n", error->message);
        return 1;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != PRIMARY_OWNER) {
        std::fprintf(stderr, "bus_name_squatter: %s is taken (%u)\n", argv[1], result);
        return 1;
    }
    std::puts("owned");
    std::fflush(stdout);
    for (;;) pause();
}
