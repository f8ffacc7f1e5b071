// The tray on a private session bus (xvfb-run -a dbus-run-session): a fake StatusNotifierWatcher
// takes the indicator's registration, reads its title and menu, and clicks a menu item.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/application.h"

namespace vir::test {
namespace {

bool display_required() {
  const char* required = std::getenv("VIR_REQUIRE_DISPLAY");
  return required != nullptr && std::string_view(required) == "1";
}

constexpr const char* kWatcherXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

struct Watcher {
  shell::Application* app = nullptr;
  GDBusConnection* connection = nullptr;
  std::string item_sender;
  std::string item_path;
  std::string title;
  std::string item_id;
  std::vector<std::string> labels;
  std::vector<std::string> chosen;
  std::string failure;

  void fail(std::string text) {
    failure = std::move(text);
    app->exit(2);
  }

  // 3. Click the first item.
  static void on_layout(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) return self->fail(error->message);
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    gint32 first_id = -1;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* properties = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      properties = g_variant_get_child_value(child, 1);
      const char* label = nullptr;
      if (g_variant_lookup(properties, "label", "&s", &label)) self->labels.emplace_back(label);
      if (first_id < 0) first_id = id;
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    if (first_id < 0) return self->fail("the tray menu has no items");
    g_dbus_connection_call(self->connection, self->item_sender.c_str(), (self->item_path + "/Menu").c_str(),
                           "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", first_id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr, nullptr);
  }

  // 2. Read the title, then the menu layout.
  static void on_title(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) return self->fail(error->message);
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    self->title = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    const char* no_properties[] = {nullptr};
    g_dbus_connection_call(self->connection, self->item_sender.c_str(), (self->item_path + "/Menu").c_str(),
                           "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, no_properties), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           10000, nullptr, &Watcher::on_layout, self);
  }

  // 1. The indicator registers its item.
  static void on_method(GDBusConnection* connection, const char* sender, const char*, const char*,
                        const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const char* path = nullptr;
      g_variant_get(parameters, "(&s)", &path);
      self->item_sender = sender;
      self->item_path = path;
      self->connection = connection;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      g_dbus_connection_call(connection, sender, path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &Watcher::on_title, self);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                               GError**, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    std::string_view property(name);
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (!self->item_path.empty())
      g_variant_builder_add(&items, "s", (self->item_sender + self->item_path).c_str());
    return g_variant_builder_end(&items);
  }
};

TEST(GtkTray, TheIndicatorShowsItsMenuAndAClickReachesTheHandler) {
  if ((std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) &&
      !display_required())
    GTEST_SKIP() << "needs DISPLAY and a session bus (set VIR_REQUIRE_DISPLAY=1 to make this fail)";

  std::string pattern = (std::filesystem::temp_directory_path() / "vir-tray-XXXXXX").native();
  std::filesystem::path home = ::mkdtemp(pattern.data());
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);

  Watcher watcher;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable{&Watcher::on_method, &Watcher::on_property, nullptr, {}};
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  guint registration = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0],
                                                         &vtable, &watcher, nullptr, &error);
  ASSERT_NE(registration, 0u) << error->message;
  guint owner = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                             G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);

  shell::ApplicationConfig config;
  config.bundle_identifier = "de.zez-ov.cti.test";
  config.product_name = "Vir-Evazove";
  config.windows.push_back(shell::WindowConfig{.label = "main", .visible = false});
  config.plugins.single_instance.enabled = false;
  shell::ApplicationBuilder builder;
  builder.setup([&](shell::Application& app) -> std::expected<void, shell::ShellError> {
    std::string rgba(32 * 32 * 4, '\x7f');
    return app.create_tray(shell::TrayConfig{
        .id = "rir-cti-background-runtime",
        .tooltip = "Vir-Evazove",
        .icon = shell::TrayIcon{32, 32, rgba},
        .menu = {{"rir-cti-open", "Vir-Evazove öffnen", true}, {"rir-cti-quit", "Beenden", true}},
        .on_menu_event = [&](shell::Application& handle, const std::string& id) {
          watcher.chosen.push_back(id);
          handle.exit(0);
        }});
  });
  auto app = builder.build(config);
  ASSERT_TRUE(app) << app.error().message;
  watcher.app = app->get();
  g_timeout_add_seconds(
      60,
      [](gpointer data) -> gboolean {
        static_cast<shell::Application*>(data)->exit(3);
        return G_SOURCE_REMOVE;
      },
      app->get());
  int code = (*app)->run();

  g_bus_unown_name(owner);
  g_dbus_connection_unregister_object(bus, registration);
  g_object_unref(bus);
  g_dbus_node_info_unref(node);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);

  ASSERT_EQ(code, 0) << "failure: " << watcher.failure << "; registered: " << watcher.item_path;
  EXPECT_EQ(watcher.title, "Vir-Evazove");
  EXPECT_EQ(watcher.labels, (std::vector<std::string>{"Vir-Evazove öffnen", "Beenden"}));
  EXPECT_EQ(watcher.chosen, std::vector<std::string>{"rir-cti-open"});
}

}  // namespace
}  // namespace vir::test
