#include "platform/keychain.h"

// The D-Bus path functions answer from the service itself rather than from proxy properties that
// libsecret caches and only refreshes while a main loop runs.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/glib_handles.h"

namespace vir::platform {

std::string_view to_string(KeychainError error) {
  switch (error) {
    case KeychainError::NotFound:
      return "not found";
    case KeychainError::AlreadyExists:
      return "already exists";
    case KeychainError::Locked:
      return "locked";
    case KeychainError::Unavailable:
      return "unavailable";
    case KeychainError::Denied:
      return "denied";
    case KeychainError::Failed:
      return "failed";
  }
  return "failed";
}

}  // namespace vir::platform

namespace {

using vir::platform::Keychain;
using vir::platform::KeychainError;
using vir::platform::SecretBytes;

// A subclass of SecretService whose prompts fail at once. The service asks for a prompt when an
// operation needs the user (unlocking, confirming access); we must never show one, and without a
// display a prompt could wait forever.
struct VirSecretService {
  SecretService parent;
};

struct VirSecretServiceClass {
  SecretServiceClass parent_class;
};

GQuark prompt_refused_quark() { return g_quark_from_static_string("vir-keychain-prompt-refused"); }

void dismiss(SecretPrompt* prompt) {
  // Fire and forget: without a callback no reply is awaited.
  g_dbus_proxy_call(G_DBUS_PROXY(prompt), "Dismiss", nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                    nullptr);
}

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt* prompt, GCancellable*, const GVariantType*,
                             GError** error) {
  dismiss(prompt);
  g_set_error_literal(error, prompt_refused_quark(), 1, "the operation needs a prompt");
  return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
  dismiss(prompt);
  g_task_report_new_error(self, callback, user_data, reinterpret_cast<gpointer>(&refuse_prompt_async),
                          prompt_refused_quark(), 1, "the operation needs a prompt");
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void vir_secret_service_class_init(VirSecretServiceClass* klass, gpointer) {
  klass->parent_class.prompt_sync = refuse_prompt_sync;
  klass->parent_class.prompt_async = refuse_prompt_async;
  klass->parent_class.prompt_finish = refuse_prompt_finish;
}

GType vir_secret_service_get_type() {
  static const GType type = g_type_register_static_simple(
      SECRET_TYPE_SERVICE, g_intern_static_string("VirSecretService"), sizeof(VirSecretServiceClass),
      reinterpret_cast<GClassInitFunc>(vir_secret_service_class_init), sizeof(VirSecretService), nullptr,
      static_cast<GTypeFlags>(0));
  return type;
}

namespace glib = vir::platform::glib;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

constexpr const char* kContentType = "application/octet-stream";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";

// Items carry the schema name as "xdg:schema" (as libsecret's own tools do), so items of other programs
// that happen to use the same attribute names never match. Stored data depends on it: never change it.
const SecretSchema kSchema = {
    .name = "de.zez-ov.cti.GenericPassword",
    .flags = SECRET_SCHEMA_NONE,
    .attributes = {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                   {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                   {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    .reserved = 0,
    .reserved1 = nullptr,
    .reserved2 = nullptr,
    .reserved3 = nullptr,
    .reserved4 = nullptr,
    .reserved5 = nullptr,
    .reserved6 = nullptr,
    .reserved7 = nullptr,
};

bool is_remote(const GError* error, const char* name) {
  glib::Text remote(g_dbus_error_get_remote_error(error));
  return remote && std::strcmp(remote.get(), name) == 0;
}

// `missing` is what a vanished object means at the call site.
KeychainError classify(const GError* error, KeychainError missing = KeychainError::NotFound) {
  if (error->domain == prompt_refused_quark()) return KeychainError::Denied;
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
      is_remote(error, "org.freedesktop.Secret.Error.IsLocked")) {
    return KeychainError::Locked;
  }
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
      is_remote(error, "org.freedesktop.Secret.Error.NoSuchObject")) {
    return missing;
  }
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_ALREADY_EXISTS)) return KeychainError::AlreadyExists;
  if (is_remote(error, "org.freedesktop.Secret.Error.NoSession")) return KeychainError::Unavailable;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return KeychainError::Denied;
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
        return missing;
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return KeychainError::Unavailable;
      default:
        return KeychainError::Failed;
    }
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_PERMISSION_DENIED:
        return KeychainError::Denied;
      // Only an operation's deadline cancels: the service did not answer in time.
      case G_IO_ERROR_CANCELLED:
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_NOT_CONNECTED:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_BROKEN_PIPE:
      case G_IO_ERROR_TIMED_OUT:
        return KeychainError::Unavailable;
      default:
        return KeychainError::Failed;
    }
  }
  return KeychainError::Failed;
}

// D-Bus strings must be valid UTF-8 and libsecret takes C strings: anything else cannot name an item
// without being altered, so it is refused rather than truncated into another item's name.
bool is_valid_name(std::string_view text) {
  return text.find('\0') == std::string_view::npos &&
         g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// libsecret's thread safety is not documented; one lock for the whole process keeps every Secret
// Service call of every keychain apart. It is held for the D-Bus round trips of one operation only.
std::timed_mutex& secret_service_lock() {
  static std::timed_mutex lock;
  return lock;
}

// Cancels its GCancellable when the deadline passes, unless it is destroyed before. libsecret's sync
// calls run a main context of their own on the calling thread, so the timer is a thread of its own.
class CancelAtDeadline {
 public:
  explicit CancelAtDeadline(std::chrono::steady_clock::time_point deadline)
      : cancellable_(g_cancellable_new()),
        watch_([cancellable = cancellable_.get(), deadline](const std::stop_token& stop) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          (void)wake.wait_until(lock, stop, deadline, [] { return false; });
          if (!stop.stop_requested()) g_cancellable_cancel(cancellable);
        }) {}

  GCancellable* cancellable() const { return cancellable_.get(); }

 private:
  glib::Object<GCancellable> cancellable_;
  std::jthread watch_;  // stopped and joined before the cancellable goes
};

class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(std::chrono::milliseconds deadline) : deadline_(deadline) {}

  std::expected<SecretBytes, KeychainError> read(std::string_view service,
                                                 std::string_view account) override {
    return bounded([&] { return read_locked(service, account); });
  }

  std::expected<void, KeychainError> add(std::string_view service, std::string_view account,
                                         const SecretBytes& secret) override {
    return bounded([&] { return add_locked(service, account, secret); });
  }

  std::expected<void, KeychainError> replace(std::string_view service, std::string_view account,
                                             const SecretBytes& secret) override {
    return bounded([&] { return replace_locked(service, account, secret); });
  }

  std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) override {
    return bounded([&] { return remove_locked(service, account); });
  }

 private:
  // One operation under the lock, both within the deadline: a service that does not answer (a daemon
  // that hangs or is stopped, an activation that never ends) is Unavailable then, instead of holding
  // the caller, often the main thread, for D-Bus's 25 s per call, and every caller queued behind it.
  template <typename Operation>
  auto bounded(Operation operation) -> decltype(operation()) {
    const auto deadline = std::chrono::steady_clock::now() + deadline_;
    std::unique_lock guard(secret_service_lock(), std::defer_lock);
    if (!guard.try_lock_until(deadline)) return std::unexpected(KeychainError::Unavailable);
    std::optional<CancelAtDeadline> timer;
    try {
      timer.emplace(deadline);
    } catch (const std::system_error&) {
      return std::unexpected(KeychainError::Unavailable);  // no thread for the timer
    }
    cancellable_ = timer->cancellable();
    auto result = settle(operation());
    cancellable_ = nullptr;
    return result;
  }

  struct Matches {
    glib::Strv unlocked;
    glib::Strv locked;
    bool has_unlocked() const { return unlocked && unlocked.get()[0] != nullptr; }
    bool has_locked() const { return locked && locked.get()[0] != nullptr; }
  };

  // After the service has gone away (or restarted and forgotten our session) the next call reconnects.
  template <typename T>
  std::expected<T, KeychainError> settle(std::expected<T, KeychainError> result) {
    if (!result && result.error() == KeychainError::Unavailable) service_.reset();
    return result;
  }

  std::expected<SecretService*, KeychainError> ensure_service() {
    if (service_) return service_.get();
    GError* raw_error = nullptr;
    // No bus name: libsecret's default, org.freedesktop.secrets.
    SecretService* service = secret_service_open_sync(vir_secret_service_get_type(), nullptr,
                                                      SECRET_SERVICE_OPEN_SESSION, cancellable_, &raw_error);
    glib::Error error(raw_error);
    if (!service) {
      // Whatever stops us from reaching the service (no session bus, nobody owning the name, no session)
      // means the keychain is not there right now.
      return std::unexpected(error && classify(error.get()) == KeychainError::Denied
                                 ? KeychainError::Denied
                                 : KeychainError::Unavailable);
    }
    service_.reset(service);
    return service;
  }

  std::expected<Matches, KeychainError> search(SecretService* service, const std::string& service_name,
                                               const std::string& account) {
    glib::HashTable attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                        const_cast<char*>(service_name.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    GError* raw_error = nullptr;
    const bool ok = secret_service_search_for_dbus_paths_sync(service, &kSchema, attributes.get(),
                                                              cancellable_, &unlocked, &locked, &raw_error);
    Matches matches{glib::Strv(unlocked), glib::Strv(locked)};
    glib::Error error(raw_error);
    if (!ok)
      return std::unexpected(error ? classify(error.get(), KeychainError::Failed) : KeychainError::Failed);
    return matches;
  }

  // The default collection, where items are created, if it exists and is unlocked.
  std::expected<std::string, KeychainError> usable_default_collection(SecretService* service) {
    GError* raw_error = nullptr;
    glib::Text path(secret_service_read_alias_dbus_path_sync(service, SECRET_COLLECTION_DEFAULT, cancellable_,
                                                             &raw_error));
    glib::Error error(raw_error);
    if (error) return std::unexpected(classify(error.get(), KeychainError::Unavailable));
    if (!path) return std::unexpected(KeychainError::Unavailable);

    GDBusProxy* proxy = G_DBUS_PROXY(service);
    glib::Variant reply(g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path.get(),
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kCollectionInterface, "Locked"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, &raw_error));
    error.reset(raw_error);
    if (!reply) return std::unexpected(classify(error.get(), KeychainError::Unavailable));
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    glib::Variant locked(boxed);
    if (!g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN))
      return std::unexpected(KeychainError::Failed);
    if (g_variant_get_boolean(locked.get())) return std::unexpected(KeychainError::Locked);
    return std::string(path.get());
  }

  // No match anywhere. A locked default collection may still hide the item (not every service lists
  // the items of a locked collection), so only an unlocked one lets us say "not found".
  std::unexpected<KeychainError> absent(SecretService* service) {
    auto collection = usable_default_collection(service);
    return std::unexpected(collection ? KeychainError::NotFound : collection.error());
  }

  ValuePtr make_value(const SecretBytes& secret) {
    const auto& bytes = secret.value();
    return ValuePtr(secret_value_new(bytes.empty() ? "" : reinterpret_cast<const gchar*>(bytes.data()),
                                     static_cast<gssize>(bytes.size()), kContentType));
  }

  std::expected<SecretBytes, KeychainError> read_locked(std::string_view service_name,
                                                        std::string_view account) {
    if (!is_valid_name(service_name) || !is_valid_name(account))
      return std::unexpected(KeychainError::Failed);
    auto service = ensure_service();
    if (!service) return std::unexpected(service.error());
    auto matches = search(*service, std::string(service_name), std::string(account));
    if (!matches) return std::unexpected(matches.error());
    if (matches->has_unlocked()) {
      GError* raw_error = nullptr;
      ValuePtr value(secret_service_get_secret_for_dbus_path_sync(*service, matches->unlocked.get()[0],
                                                                  cancellable_, &raw_error));
      glib::Error error(raw_error);
      if (error) return std::unexpected(classify(error.get()));
      // No value without an error: the item went away since the search.
      if (!value) return std::unexpected(KeychainError::NotFound);
      gsize length = 0;
      const gchar* data = secret_value_get(value.get(), &length);
      const auto* first = reinterpret_cast<const std::uint8_t*>(data);
      return SecretBytes(std::vector<std::uint8_t>(first, first + length));
    }
    if (matches->has_locked()) return std::unexpected(KeychainError::Locked);
    return absent(*service);
  }

  std::expected<void, KeychainError> add_locked(std::string_view service_name, std::string_view account,
                                                const SecretBytes& secret) {
    if (!is_valid_name(service_name) || !is_valid_name(account))
      return std::unexpected(KeychainError::Failed);
    auto service = ensure_service();
    if (!service) return std::unexpected(service.error());
    const std::string service_text(service_name);
    const std::string account_text(account);
    auto matches = search(*service, service_text, account_text);
    if (!matches) return std::unexpected(matches.error());
    if (matches->has_unlocked() || matches->has_locked())
      return std::unexpected(KeychainError::AlreadyExists);
    auto collection = usable_default_collection(*service);
    if (!collection) return std::unexpected(collection.error());

    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", service_text.c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", account_text.c_str());
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", kSchema.name);
    const std::string label = service_text + " / " + account_text;
    glib::HashTable properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                     reinterpret_cast<GDestroyNotify>(g_variant_unref)));
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(label.c_str())));
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&attributes)));

    ValuePtr value = make_value(secret);
    GError* raw_error = nullptr;
    glib::Text item(secret_service_create_item_dbus_path_sync(*service, collection->c_str(), properties.get(),
                                                              value.get(), SECRET_ITEM_CREATE_NONE,
                                                              cancellable_, &raw_error));
    glib::Error error(raw_error);
    if (!item)
      return std::unexpected(error ? classify(error.get(), KeychainError::Unavailable)
                                   : KeychainError::Failed);
    return {};
  }

  std::expected<void, KeychainError> replace_locked(std::string_view service_name, std::string_view account,
                                                    const SecretBytes& secret) {
    if (!is_valid_name(service_name) || !is_valid_name(account))
      return std::unexpected(KeychainError::Failed);
    auto service = ensure_service();
    if (!service) return std::unexpected(service.error());
    auto matches = search(*service, std::string(service_name), std::string(account));
    if (!matches) return std::unexpected(matches.error());
    if (!matches->has_unlocked()) {
      if (matches->has_locked()) return std::unexpected(KeychainError::Locked);
      return absent(*service);
    }
    ValuePtr value = make_value(secret);
    GDBusProxy* proxy = G_DBUS_PROXY(*service);
    // Every unlocked duplicate gets the new secret, so a later read cannot pick a stale one.
    for (gchar** path = matches->unlocked.get(); *path != nullptr; ++path) {
      GVariant* encoded = secret_service_encode_dbus_secret(*service, value.get());
      if (!encoded) return std::unexpected(KeychainError::Unavailable);
      GError* raw_error = nullptr;
      glib::Variant reply(
          g_dbus_connection_call_sync(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), *path,
                                      kItemInterface, "SetSecret", g_variant_new("(@(oayays))", encoded),
                                      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, &raw_error));
      glib::Error error(raw_error);
      if (!reply) return std::unexpected(classify(error.get()));
    }
    return {};
  }

  std::expected<void, KeychainError> remove_locked(std::string_view service_name, std::string_view account) {
    if (!is_valid_name(service_name) || !is_valid_name(account))
      return std::unexpected(KeychainError::Failed);
    auto service = ensure_service();
    if (!service) return std::unexpected(service.error());
    auto matches = search(*service, std::string(service_name), std::string(account));
    if (!matches) return std::unexpected(matches.error());
    if (!matches->has_unlocked() && !matches->has_locked()) return absent(*service);
    if (matches->has_unlocked()) {
      for (gchar** path = matches->unlocked.get(); *path != nullptr; ++path) {
        GError* raw_error = nullptr;
        const bool deleted =
            secret_service_delete_item_dbus_path_sync(*service, *path, cancellable_, &raw_error);
        glib::Error error(raw_error);
        // An item that vanished since the search is gone, which is what was asked for.
        if (!deleted && error && classify(error.get()) != KeychainError::NotFound) {
          return std::unexpected(classify(error.get()));
        }
        if (!deleted && !error) return std::unexpected(KeychainError::Failed);
      }
    }
    // A locked duplicate is still there.
    if (matches->has_locked()) return std::unexpected(KeychainError::Locked);
    return {};
  }

  const std::chrono::milliseconds deadline_;
  glib::Object<SecretService> service_;  // guarded by secret_service_lock()
  GCancellable* cancellable_ = nullptr;  // the running operation's; guarded by secret_service_lock()
};

}  // namespace

namespace vir::platform {

std::unique_ptr<Keychain> make_secret_service_keychain(std::chrono::milliseconds operation_deadline) {
  return std::make_unique<SecretServiceKeychain>(operation_deadline);
}

#if VIR_TEST_FLAVOUR
namespace {

// The in-memory keychain seen through a switch that a test flips from outside the program: while the
// file named by VIR_TEST_KEYCHAIN_REFUSE_WRITES_FILE exists, items of the business connector services
// cannot be added or replaced (Denied), so a test can refuse keychain writes and then allow them.
class SwitchedWritesKeychain final : public Keychain {
 public:
  SwitchedWritesKeychain(Keychain& inner, std::string switch_file)
      : inner_(inner), switch_file_(std::move(switch_file)) {}

  std::expected<SecretBytes, KeychainError> read(std::string_view service,
                                                 std::string_view account) override {
    return inner_.read(service, account);
  }
  std::expected<void, KeychainError> add(std::string_view service, std::string_view account,
                                         const SecretBytes& secret) override {
    if (refused(service)) return std::unexpected(KeychainError::Denied);
    return inner_.add(service, account, secret);
  }
  std::expected<void, KeychainError> replace(std::string_view service, std::string_view account,
                                             const SecretBytes& secret) override {
    if (refused(service)) return std::unexpected(KeychainError::Denied);
    return inner_.replace(service, account, secret);
  }
  std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) override {
    return inner_.remove(service, account);
  }

 private:
  bool refused(std::string_view service) const {
    return service.ends_with(".business-connectors") && ::access(switch_file_.c_str(), F_OK) == 0;
  }

  Keychain& inner_;
  std::string switch_file_;
};

}  // namespace
#endif

Keychain& system_keychain() {
#if VIR_TEST_FLAVOUR
  static const bool use_memory = [] {
    const char* choice = std::getenv("VIR_TEST_KEYCHAIN");
    return choice != nullptr && std::string_view(choice) == "memory";
  }();
  if (use_memory) {
    static Keychain* const switched = []() -> Keychain* {
      const char* file = std::getenv("VIR_TEST_KEYCHAIN_REFUSE_WRITES_FILE");
      if (file == nullptr || *file == '\0') return nullptr;
      return new SwitchedWritesKeychain(process_memory_keychain(), file);
    }();
    if (switched != nullptr) return *switched;
    return process_memory_keychain();
  }
#endif
  // Never destroyed: a worker thread may still use it while the process exits.
  static Keychain* const keychain = make_secret_service_keychain().release();
  return *keychain;
}

}  // namespace vir::platform
