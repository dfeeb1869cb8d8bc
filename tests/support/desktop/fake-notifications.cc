// A stand-in desktop notification service for the program tests: owns
// org.freedesktop.Notifications on the session bus, writes each Notify call to standard output
// as one JSON line {"id", "app", "summary", "body", "actions"}, and on a line "invoke ID KEY"
// read from standard input emits ActionInvoked(ID, KEY), as a click on a notification does.
// With --body-markup it says it reads markup in the body, as most desktops' services do.
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// GLib checks incoming calls against this description and rejects unknown methods or wrong
// argument types itself, so on_call can unpack the parameters without checking them again.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

GDBusConnection* g_bus = nullptr;
// Starts at 1 because a replaces value of 0 in Notify means a new notification.
guint32 g_next_id = 1;
bool g_body_markup = false;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "GetCapabilities") {
    // The list ends at the first null. Without the flag the third place is already null, so only
    // "body" and "actions" are reported.
    const gchar* caps[] = {"body", "actions", g_body_markup ? "body-markup" : nullptr, nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "fake", "tarnwick", "1", "1.2"));
  } else if (name == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // The "&s" strings are borrowed from params and must not be freed. The actions iterator and
    // the hints value are owned here and are released below.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                  &hints, &timeout);
    nlohmann::json line = {{"app", app}, {"summary", summary}, {"body", body}};
    line["actions"] = nlohmann::json::array();
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) line["actions"].push_back(action);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    // A replacement keeps the id it names and does not advance the counter: two new calls get 1
    // and 2, one replacing 1 gets 1 again, and the next new one gets 3.
    const guint32 id = replaces != 0 ? replaces : g_next_id++;
    line["id"] = id;
    // std::endl flushes, so a test reading through a pipe sees the line at once. It is written
    // before the reply, so it is already out when the caller learns the id.
    std::cout << line.dump() << std::endl;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else {
    // With the other methods handled above, this is CloseNotification. It gets an empty reply, and
    // no NotificationClosed signal follows.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer loop) {
  gchar* text = nullptr;
  // End of input and read errors both stop the main loop, so a test ends this program by closing
  // its standard input.
  if (g_io_channel_read_line(channel, &text, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  guint id = 0;
  // The 63 in the format below leaves room for the closing zero byte. %s stops at white space, so
  // a key is one word.
  char key[64] = {};
  // Both fields must be read: "invoke 3 default" emits (3, "default"), while a line lacking the id
  // or key is ignored and reading goes on.
  if (std::sscanf(text, "invoke %u %63s", &id, key) == 2) {
    // The null destination sends the signal to every listener on the bus that subscribed to it,
    // not to one named client.
    g_dbus_connection_emit_signal(g_bus, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, key), nullptr);
    // Emitting only queues the signal; the flush waits until it has been written to the bus.
    g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
  }
  g_free(text);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  g_body_markup = argc > 1 && std::string(argv[1]) == "--body-markup";
  g_autoptr(GError) error = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (g_bus == nullptr) {
    std::cerr << "no session bus: " << error->message << std::endl;
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so a client that finds the name also
  // finds the object behind it.
  g_dbus_connection_register_object(g_bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                    &vtable, nullptr, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    std::cerr << "cannot own the name: " << error->message << std::endl;
    return 1;
  }
  g_variant_unref(reply);
  // Printed after the bus has answered the name request, so a test can wait for this line before
  // it starts the program that sends notifications.
  std::cout << "{\"ready\":true}" << std::endl;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  // G_IO_HUP wakes on_input when the other end closes without sending more. The loop is passed
  // along so that on_input can quit it.
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, loop);
  g_main_loop_run(loop);
  return 0;
}
