// Notifications reach the desktop's notification server: here a small one of ours on a private
// bus, speaking org.freedesktop.Notifications.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "plugins/plugins.hpp"

namespace qrv::plugins {
namespace {

using namespace qrv::test;
using json = shell::json;

// GDBus checks each incoming call against this description before on_method runs and answers
// mismatched arguments with an error itself, and it checks the return values too. The format
// strings in on_method must therefore keep step with the types here: Notify takes (susssasa{sv}i)
// and returns (u).
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)XML";

// Holds copies, because the strings on_method gets point into the call's parameters and end with
// them. The fields are not in Notify's argument order, where the icon comes before the summary.
struct Shown {
  std::string app, summary, body, icon;
};
// Filled by on_method as the main loop turns, in order of arrival, and never cleared; the test
// below counts on its two notifications being entries 0 and 1.
std::vector<Shown> g_shown;

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  std::string m = method;
  if (m == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
  } else if (m == "Notify") {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    // The & forms borrow the strings from params without a copy, and the @ forms with a null
    // target skip the actions, hints and timeout.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  nullptr, nullptr, nullptr);
    g_shown.push_back({app, summary, body, icon});
    // Each notification gets the id 1, which is enough here since the test closes and replaces
    // none.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
  } else {
    // What is left is CloseNotification, which has no out argument, so a null value serves as the
    // empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

TEST(Notification, ShownByTheNotificationServer) {
  std::string address = start_dbus_session();
  ASSERT_FALSE(address.empty());
  GError* err = nullptr;
  // A connection of the server's own, apart from the shared session bus connection.
  // MESSAGE_BUS_CONNECTION makes GDBus say Hello to the bus daemon; without it the connection gets
  // no bus name and could not own one.
  GDBusConnection* server = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  ASSERT_TRUE(server) << err->message;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
  ASSERT_GT(g_dbus_connection_register_object(server, "/org/freedesktop/Notifications",
                                              info->interfaces[0], &vtable, nullptr, nullptr, nullptr),
            0u);
  // The name is granted asynchronously, by a callback in the main loop. The object is registered
  // first, so whoever finds the name also finds the object, and the plugin is called only after
  // the grant because this bus starts no service on demand.
  bool owned = false;
  g_bus_own_name_on_connection(server, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                               +[](GDBusConnection*, const gchar*, gpointer d) { *static_cast<bool*>(d) = true; },
                               nullptr, &owned, nullptr);
  ASSERT_TRUE(pump_until([&] { return owned; }, 10s));

  auto plugin = notification_plugin();
  EXPECT_EQ(call(plugin, "request_permission").value(), json("granted"));
  EXPECT_EQ(call(plugin, "is_permission_granted").value(), json(true));
  auto r = call(plugin, "notify", json{{"title", "Quorvilanth"}, {"body", "Card added: 猫"}});
  ASSERT_TRUE(r) << r.error();
  // The title and body may also come wrapped in "options"; both shapes must reach the server.
  r = call(plugin, "notify", json{{"options", {{"title", "Quorvilanth"}, {"body", "Replay failed: x"}}}});
  ASSERT_TRUE(r) << r.error();
  // Waits on the server's own record, so the checks below do not depend on whether the plugin
  // replies before or after on_method has run.
  ASSERT_TRUE(pump_until([] { return g_shown.size() >= 2; }, 10s));
  EXPECT_EQ(g_shown[0].app, "Quorvilanth");
  EXPECT_EQ(g_shown[0].summary, "Quorvilanth");
  EXPECT_EQ(g_shown[0].body, "Card added: 猫");
  EXPECT_EQ(g_shown[1].body, "Replay failed: x");
  auto missing = call(plugin, "notify", json{{"body", "no title"}});
  EXPECT_FALSE(missing);
}

// The harness's bus address points nowhere: the failure is reported, not swallowed.
TEST(Notification, NoServerIsAFailure) {
  // "no-bus" marks the harness's placeholder address. The test above replaces that address and
  // stops no bus, so this test does its work in a process where no earlier test started one.
  if (std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")).find("no-bus") == std::string::npos)
    GTEST_SKIP() << "a session bus was started earlier in this process";
  auto plugin = notification_plugin();
  auto r = call(plugin, "notify", json{{"title", "Quorvilanth"}, {"body", "x"}});
  ASSERT_FALSE(r);
  // rfind with position 0 asks whether the text starts with the prefix; the rest of the message
  // may vary.
  EXPECT_EQ(r.error().rfind("failed to show notification", 0), 0u) << r.error();
}

}  // namespace
}  // namespace qrv::plugins
