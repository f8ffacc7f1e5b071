/*
 * Talks to the Secret Service over the session bus with blocking D-Bus calls and reduces the
 * answers to true or false. ready() must succeed first: it looks up the object path of the default
 * collection, which lock() and unlock() then act on. Method calls go through one private helper
 * that records a D-Bus error as a test failure and returns an empty handle, so callers only test
 * the handle.
 */
#pragma once

// The throw-away gnome-keyring that native/tests/run-secret-service-tests starts: tests lock and
// unlock its default collection behind the back of the code under test.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/glib_handles.h"

namespace vir::test {

inline constexpr const char* kBusName = "org.freedesktop.secrets";
inline constexpr const char* kServicePath = "/org/freedesktop/secrets";
inline constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
inline constexpr const char* kScratchPassword = "pass";  // the runner unlocks the scratch keyring with it

// Locks and unlocks the default collection.
class ScratchKeyring {
 public:
  ScratchKeyring() : connection_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}

  bool ready() {
    if (!connection_) return false;
    // The bus itself is asked first, so a service that is not running gives a quiet false; calling
    // it directly would record a test failure.
    platform::glib::Variant reply =
        call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
             g_variant_new("(s)", kBusName));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    if (!owned) return false;
    platform::glib::Variant alias =
        call(kBusName, kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"));
    if (!alias) return false;
    const char* path = nullptr;
    g_variant_get(alias.get(), "(&o)", &path);
    // "&o" only borrows the string from alias, so it is copied before the reply is released.
    collection_ = path;
    // The service answers "/" when no collection carries the alias.
    return collection_ != "/";
  }

  bool lock() {
    // "^ao" reads a C array of paths up to the closing null.
    const char* paths[] = {collection_.c_str(), nullptr};
    return call(kBusName, kServicePath, kServiceInterface, "Lock", g_variant_new("(^ao)", paths)) != nullptr;
  }

  // gnome-keyring's own interface: unlocking through the standard one would need a prompt.
  bool unlock() {
    // A "plain" session carries secrets unencrypted, so no key exchange is needed and the password
    // can be sent as its own bytes.
    platform::glib::Variant opened = call(kBusName, kServicePath, kServiceInterface, "OpenSession",
                                          g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (!opened) return false;
    // Points into opened, which must stay alive until the session is closed below.
    const char* session = nullptr;
    g_variant_get(opened.get(), "(v&o)", nullptr, &session);
    const auto bytes = [](std::string_view value) {
      return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
    };
    platform::glib::Variant reply =
        call(kBusName, kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
             "UnlockWithMasterPassword",
             g_variant_new("(o(o@ay@ays))", collection_.c_str(), session, bytes(""), bytes(kScratchPassword),
                           "text/plain"));
    // The session is closed whether or not the unlock worked; the result depends on the earlier
    // reply alone.
    call(kBusName, session, "org.freedesktop.Secret.Session", "Close", nullptr);
    return reply != nullptr;
  }

 private:
  platform::glib::Variant call(const char* name, const char* path, const char* interface, const char* method,
                               GVariant* args) {
    GError* error = nullptr;
    // The call takes over the floating reference of args, so callers pass a fresh g_variant_new
    // result and do not release it.
    platform::glib::Variant reply(
        g_dbus_connection_call_sync(connection_.get(), name, path, interface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error));
    if (error != nullptr) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }

  platform::glib::Object<GDBusConnection> connection_;
  std::string collection_;
};

}  // namespace vir::test
