// The Secret Service keychain where no usable service answers: none on the bus, no session bus, and a
// service that wants a prompt. Each case sets up its own process; start it through
// native/tests/run-secret-service-tests, as the cases against the real service beside it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/glib_handles.h"
#include "platform/keychain.h"

namespace vir::platform {

namespace {

SecretBytes text(std::string_view value) {
  return SecretBytes(std::vector<std::uint8_t>(value.begin(), value.end()));
}

// A template, so that it takes the results of read, which carry a secret, as well as those of the
// other operations. Success gives nullopt, which never equals an expected error.
template <typename T>
std::optional<KeychainError> error_of(const std::expected<T, KeychainError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Each case runs in a fresh process, set up before anything touches the bus: this process is connected
// to the session bus already, and changing the environment of a threaded process is unsafe.
class SecretServiceKeychainInFreshProcess : public ::testing::Test {
 protected:
  // In this style googletest starts the test binary again for each EXPECT_EXIT, and the child runs
  // only the statement's test. A plain fork would inherit the parent's bus connection without the
  // threads that serve it. The flag must be set before EXPECT_EXIT is reached, hence here.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // Runs in the child and never returns. The verdict travels as the exit code, 0 when all four
  // operations report Unavailable and 1 otherwise, because an expectation that fails in the child
  // would not reach the parent's results.
  static void expect_unavailable_and_exit() {
    auto keychain = make_secret_service_keychain();
    const bool unavailable =
        error_of(keychain->read("svc", "acct")) == KeychainError::Unavailable &&
        error_of(keychain->add("svc", "acct", text("x"))) == KeychainError::Unavailable &&
        error_of(keychain->replace("svc", "acct", text("x"))) == KeychainError::Unavailable &&
        error_of(keychain->remove("svc", "acct")) == KeychainError::Unavailable;
    // _Exit skips static destructors and exit handlers, so no teardown of GLib's threads or
    // connections can change the code or hang the child.
    std::_Exit(unavailable ? 0 : 1);
  }
};

TEST_F(SecretServiceKeychainInFreshProcess, NoSecretServiceOnTheBusIsUnavailable) {
  EXPECT_EXIT(
      {
        // libsecret looks for the service under this name instead of org.freedesktop.secrets.
        setenv("SECRET_SERVICE_BUS_NAME", "org.freedesktop.secrets.vir_nobody_owns_this", 1);
        expect_unavailable_and_exit();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SecretServiceKeychainInFreshProcess, NoSessionBusIsUnavailable) {
  // Removing the address alone is not enough: GDBus would then look for a bus socket in
  // XDG_RUNTIME_DIR, or try to find or launch a bus through the X display. All three ways are
  // closed before the keychain is made.
  EXPECT_EXIT(
      {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("DISPLAY");
        setenv("XDG_RUNTIME_DIR", "/nonexistent/vir-keychain-test", 1);
        expect_unavailable_and_exit();
      },
      ::testing::ExitedWithCode(0), "");
}

// A minimal Secret Service that wants a prompt for every change and refuses every read, serving its own
// connection from its own thread. The real one never asks us for a prompt in these operations.
class PromptingSecretService {
 public:
  static constexpr const char* kName = "org.freedesktop.secrets.vir_prompting";

  PromptingSecretService() {
    // Started in the constructor body, not in the initializer list, because run() uses members
    // declared after thread_ and these must be constructed first.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    // Returns once the name is owned or the setup has failed. The predicate also covers a thread
    // that finished before this wait began, whose notification would otherwise be missed.
    ready_changed_.wait(lock, [this] { return ready_.has_value(); });
  }
  ~PromptingSecretService() {
    // The loop was made on thread_, but quitting it from here is allowed. The join then waits for
    // run() to close the connection and release everything before the members go away.
    g_main_loop_quit(loop_);
    thread_.join();
  }

  // The constructor does not return before ready_ has a value, and it is written just once, so
  // reading it here needs no lock.
  bool ready() const { return *ready_; }
  int prompts_shown() const { return prompts_shown_.load(); }

 private:
  static constexpr const char* kIntrospection = R"xml(<node>
    <interface name="org.freedesktop.Secret.Service">
      <method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
        <arg type="v" direction="out"/><arg type="o" direction="out"/></method>
      <method name="SearchItems"><arg type="a{ss}" direction="in"/>
        <arg type="ao" direction="out"/><arg type="ao" direction="out"/></method>
      <method name="GetSecrets"><arg type="ao" direction="in"/><arg type="o" direction="in"/>
        <arg type="a{o(oayays)}" direction="out"/></method>
      <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    </interface>
    <interface name="org.freedesktop.Secret.Collection">
      <method name="CreateItem"><arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/>
        <arg type="b" direction="in"/><arg type="o" direction="out"/><arg type="o" direction="out"/></method>
      <property name="Locked" type="b" access="read"/>
    </interface>
    <interface name="org.freedesktop.Secret.Item">
      <method name="Delete"><arg type="o" direction="out"/></method>
      <method name="SetSecret"><arg type="(oayays)" direction="in"/></method>
    </interface>
    <interface name="org.freedesktop.Secret.Prompt">
      <method name="Prompt"><arg type="s" direction="in"/></method>
      <method name="Dismiss"/>
      <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
    </interface>
  </node>)xml";

  // Serves every method of all four objects, told apart by method name alone. It is called on
  // thread_, whose context was the default one when the objects were registered. Each path must
  // answer the invocation exactly once, or the caller waits until its timeout.
  static void handle(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer user_data) {
    auto* self = static_cast<PromptingSecretService*>(user_data);
    const std::string_view name(method);
    if (name == "OpenSession") {
      const char* algorithm = nullptr;
      g_variant_get(parameters, "(&sv)", &algorithm, nullptr);
      // libsecret asks for an encrypted session first and falls back to "plain" when it gets
      // NotSupported, so this refusal is a normal step of opening a session.
      if (std::string_view(algorithm) != "plain") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                   "plain only");
        return;
      }
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(vo)", g_variant_new_string(""), "/vir/session"));
    } else if (name == "SearchItems") {
      const char* account = "";
      // The lookup leaves account untouched when the attribute is missing, so such a search finds
      // nothing.
      g_variant_lookup(g_variant_get_child_value(parameters, 0), "account", "&s", &account);
      const char* present[] = {"/vir/collection/item", nullptr};
      const char* none[] = {nullptr};
      // The reply holds the unlocked matches, then the locked ones. Account "present" gives one
      // unlocked item and any other account none, so a test picks by name whether an operation
      // meets an existing item.
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(^ao^ao)", std::string_view(account) == "present" ? present : none, none));
    } else if (name == "ReadAlias") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/vir/collection"));
    } else if (name == "CreateItem" || name == "Delete") {
      if (name == "CreateItem") {
        // The reply is the new item, then the prompt. "/" stands for no object, so this says that
        // nothing has been created yet and that the prompt must be completed first.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", "/", "/vir/prompt"));
      } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/vir/prompt"));
      }
    } else if (name == "Prompt") {
      // Counted before the reply is sent, so a client that has its answer is already included. The
      // TRUE in the Completed signal below means that the prompt was dismissed.
      ++self->prompts_shown_;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      g_dbus_connection_emit_signal(connection, sender, path, "org.freedesktop.Secret.Prompt", "Completed",
                                    g_variant_new("(bv)", TRUE, g_variant_new_string("")), nullptr);
    } else if (name == "Dismiss") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {  // GetSecrets, SetSecret
      // Reached once a search has returned an item, so the client meets a refusal to hand out or
      // change the secret, not a missing item.
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", "no");
    }
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GError**, gpointer) {
    // Locked is the one property the interfaces declare. FALSE presents the collection as
    // unlocked, so that operations get as far as the prompt or the refusal.
    return g_variant_new_boolean(FALSE);
  }

  void run() {
    GMainContext* context = g_main_context_new();
    // Must come before serve(): GDBus delivers method calls to the context that is the thread's
    // default at registration. With the global default context, which no one iterates here, the
    // calls would never be handled.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    const bool ok = serve();
    {
      std::lock_guard lock(mutex_);
      // Set on failure too, since the constructor waits for a value, not for success. The lock
      // also makes loop_, assigned earlier, visible to the thread that destroys this object.
      ready_ = ok;
    }
    ready_changed_.notify_all();
    if (ok) g_main_loop_run(loop_);
    // connection_ is still null if serve() failed before connecting. If it failed later, the
    // connection is open although the loop never ran, so the cleanup does not depend on ok.
    if (connection_) g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_clear_object(&connection_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Returns false at the first step that fails and leaves connection_ as it is, for run() to
  // close.
  bool serve() {
    glib::Text address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!address) return false;
    // A private connection, not the shared one from g_bus_get_sync, which the keychain under test
    // may use in this same process. The message bus flag makes GDBus register with the bus and so
    // receive a unique name.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) return false;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (!node) return false;
    static const GDBusInterfaceVTable vtable = {handle, get_property, nullptr, {}};
    const struct {
      const char* path;
      const char* interface;
    } objects[] = {{"/org/freedesktop/secrets", "org.freedesktop.Secret.Service"},
                   {"/vir/collection", "org.freedesktop.Secret.Collection"},
                   {"/vir/collection/item", "org.freedesktop.Secret.Item"},
                   {"/vir/prompt", "org.freedesktop.Secret.Prompt"}};
    bool ok = true;
    for (const auto& object : objects) {
      // Each id is nonzero on success. After one failure the && skips the remaining registrations,
      // and ok stays false through to the return.
      ok = ok && g_dbus_connection_register_object(connection_, object.path,
                                                   g_dbus_node_info_lookup_interface(node, object.interface),
                                                   &vtable, this, nullptr, nullptr) != 0;
    }
    g_dbus_node_info_unref(node);
    // The name is requested after the objects are registered, so a client that sees the name owned
    // also finds the objects.
    glib::Variant reply(g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr));
    guint32 result = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &result);
    // With queueing refused, a name that already has an owner gives 3, and a failed call leaves 0;
    // both count as not ready.
    return ok && result == 1 /* primary owner */;
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;  // used only on thread_
  std::mutex mutex_;
  std::condition_variable ready_changed_;
  // Empty while the thread is still setting up, then the result of serve(). Written under mutex_.
  std::optional<bool> ready_;
  std::atomic<int> prompts_shown_{0};
};

TEST_F(SecretServiceKeychainInFreshProcess, AnOperationThatWantsAPromptIsDeniedWithoutPrompting) {
  if (const char* skip = std::getenv("VIR_SKIP_SECRET_SERVICE"); skip && std::string_view(skip) == "1") {
    GTEST_SKIP() << "VIR_SKIP_SECRET_SERVICE=1";
  }
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "needs a D-Bus session bus";
  // The exit codes tell the outcomes apart: 2 if the fake service could not start, 1 if an
  // operation was not Denied or a prompt was shown, 0 on success. The add uses "absent" so that
  // the search finds nothing in its way and CreateItem is reached; the other three use "present"
  // so that they get past the search. If the alarm fires, its signal kills the child, which is not
  // an exit with code 0 either.
  EXPECT_EXIT(
      {
        // A prompt that is really shown never completes here: fail instead of hanging.
        alarm(120);
        setenv("SECRET_SERVICE_BUS_NAME", PromptingSecretService::kName, 1);
        PromptingSecretService fake;
        if (!fake.ready()) std::_Exit(2);
        auto keychain = make_secret_service_keychain();
        const bool denied = error_of(keychain->add("svc", "absent", text("x"))) == KeychainError::Denied &&
                            error_of(keychain->remove("svc", "present")) == KeychainError::Denied &&
                            error_of(keychain->read("svc", "present")) == KeychainError::Denied &&
                            error_of(keychain->replace("svc", "present", text("x"))) == KeychainError::Denied;
        std::_Exit(denied && fake.prompts_shown() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vir::platform
