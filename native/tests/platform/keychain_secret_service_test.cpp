// Runs against a real gnome-keyring in a throw-away D-Bus session; start it through
// native/tests/run-secret-service-tests. The test locks the default collection, so it refuses to run
// against anything but that scratch keyring.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/glib_handles.h"
#include "platform/keychain.h"
#include "support/printers.h"

namespace vir::platform {

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kScratchPassword = "pass";  // the runner unlocks the scratch keyring with it

SecretBytes bytes(std::vector<std::uint8_t> value) { return SecretBytes(std::move(value)); }

SecretBytes text(std::string_view value) {
  return bytes(std::vector<std::uint8_t>(value.begin(), value.end()));
}

// Turns success into nullopt, so one EXPECT_EQ checks both that the call failed and why.
template <typename T>
std::optional<KeychainError> error_of(const std::expected<T, KeychainError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Turns any error into nullopt, so a failed read compares unequal to the expected secret instead
// of being dereferenced.
std::optional<SecretBytes> value_of(const std::expected<SecretBytes, KeychainError>& result) {
  if (!result) return std::nullopt;
  return *result;
}

// Copies the bytes into a floating variant, which the "@ay" of the surrounding g_variant_new takes
// over; callers must not release it. The length is explicit, so zero bytes inside the value
// survive.
GVariant* byte_array(std::string_view value) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
}

// Talks to the Secret Service directly, independent of the code under test.
class SecretServiceBus {
 public:
  SecretServiceBus() {
    GError* raw_error = nullptr;
    // This is the connection shared by the whole process, which lets OutgoingContentTypes see the
    // keychain's traffic through it. On failure it stays null, which the fixture checks with
    // connected() before making any call.
    connection_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    glib::Error error(raw_error);
  }

  bool connected() const { return connection_ != nullptr; }
  GDBusConnection* connection() const { return connection_.get(); }

  bool has_secret_service() {
    // Asks the bus itself, which answers whether or not a Secret Service runs. A failed call
    // leaves owned at FALSE.
    glib::Variant reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", kBusName));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned;
  }

  std::string default_collection() {
    glib::Variant reply =
        call(kBusName, kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"));
    if (!reply) return {};
    const char* path = nullptr;
    // path points into reply, and the return copies it into a string before reply is released. The
    // service answers "/" when no collection has the alias; an empty string means that the call
    // failed.
    g_variant_get(reply.get(), "(&o)", &path);
    return path;
  }

  // The process that owns the service's name; 0 when it cannot be told.
  pid_t service_pid() {
    // The bus daemon answers this one, not the Secret Service. A failed call gives 0, which
    // StoppedService refuses to signal.
    glib::Variant reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", kBusName));
    guint32 pid = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &pid);
    return static_cast<pid_t>(pid);
  }

  bool lock(const std::string& collection) {
    // "^ao" reads a C array up to its null entry, so the terminator is required.
    const char* paths[] = {collection.c_str(), nullptr};
    glib::Variant reply =
        call(kBusName, kServicePath, kServiceInterface, "Lock", g_variant_new("(^ao)", paths));
    return reply != nullptr;
  }

  // gnome-keyring's own interface: unlocking through the standard one would need a prompt.
  bool unlock(const std::string& collection) {
    const std::string session = open_plain_session();
    if (session.empty()) return false;
    // The inner group is a secret in the standard layout: session, parameters, value and content
    // type. The session must therefore be open before this call and stay open until its reply.
    glib::Variant reply =
        call(kBusName, kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
             "UnlockWithMasterPassword",
             g_variant_new("(o(o@ay@ays))", collection.c_str(), session.c_str(), byte_array(""),
                           byte_array(kScratchPassword), "text/plain"));
    close_session(session);
    return reply != nullptr;
  }

  // Stores an item the way another program might: same attribute names, no schema of ours.
  bool create_foreign_item(const std::string& collection, const std::string& service,
                           const std::string& account, std::string_view secret) {
    // Opened first because the secret sent below must name a live session; without one nothing is
    // created.
    const std::string session = open_plain_session();
    if (session.empty()) return false;
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string("foreign"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          g_variant_builder_end(&attributes));
    // The last argument, FALSE, tells the service not to replace an item with equal attributes, so
    // this call adds an item beside any that is already there.
    glib::Variant reply =
        call(kBusName, collection.c_str(), "org.freedesktop.Secret.Collection", "CreateItem",
             g_variant_new("(@a{sv}(o@ay@ays)b)", g_variant_builder_end(&properties), session.c_str(),
                           byte_array(""), byte_array(secret), "text/plain", FALSE));
    close_session(session);
    return reply != nullptr;
  }

  // Holds copies, because the strings read from the reply are only borrowed and the reply is gone
  // when find() returns.
  struct StoredItem {
    std::string path;
    std::string secret;
    std::string content_type;
  };

  // Every item whose attributes include `attributes`, with its secret.
  std::vector<StoredItem> find(const std::vector<std::pair<std::string, std::string>>& attributes) {
    // Works in two calls: SearchItems turns the attributes into item paths, then GetSecrets
    // fetches the secrets for those paths. If either call or the session fails, the result is
    // empty, but the failure has already been recorded by call() and fails the test.
    GVariantBuilder query;
    g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [name, value] : attributes)
      g_variant_builder_add(&query, "{ss}", name.c_str(), value.c_str());
    glib::Variant found = call(kBusName, kServicePath, kServiceInterface, "SearchItems",
                               g_variant_new("(@a{ss})", g_variant_builder_end(&query)));
    std::vector<StoredItem> items;
    if (!found) return items;
    GVariant* unlocked = nullptr;
    GVariant* locked = nullptr;
    // "@ao" hands out new references, which the two owners below release. Only the unlocked paths
    // are used further on, so items in a locked collection do not appear in the result.
    g_variant_get(found.get(), "(@ao@ao)", &unlocked, &locked);
    glib::Variant unlocked_owner(unlocked);
    glib::Variant locked_owner(locked);
    const std::string session = open_plain_session();
    if (session.empty()) return items;
    glib::Variant secrets = call(kBusName, kServicePath, kServiceInterface, "GetSecrets",
                                 g_variant_new("(@aoo)", unlocked, session.c_str()));
    // Can be closed before the reply is read: the session is a plain one, so the secrets need no
    // further decoding.
    close_session(session);
    if (!secrets) return items;
    GVariantIter* iter = nullptr;
    g_variant_get(secrets.get(), "(a{o(oayays)})", &iter);
    const char* path = nullptr;
    GVariant* value = nullptr;
    const char* content_type = nullptr;
    // The null pointers skip the session and the parameters. path and content_type are borrowed,
    // and value is released by the next step of the loop, so all three must be copied within the
    // body. Leaving the loop early would leak value.
    while (g_variant_iter_loop(iter, "{&o(&o@ay@ay&s)}", &path, nullptr, nullptr, &value, &content_type)) {
      gsize length = 0;
      const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
      // Built from pointer and length, so a secret with zero bytes inside is not cut short.
      items.push_back({path, std::string(data, length), content_type});
    }
    g_variant_iter_free(iter);
    return items;
  }

 private:
  // The single way out to the bus. An error is recorded as a test failure here and comes back as a
  // null reply, so callers only check for null and need no message of their own.
  glib::Variant call(const char* name, const char* path, const char* interface, const char* method,
                     GVariant* args) {
    GError* raw_error = nullptr;
    // Without auto-start, a call to a service that is not running fails instead of making the bus
    // launch one. The -1 selects GDBus's default timeout.
    glib::Variant reply(g_dbus_connection_call_sync(connection_.get(), name, path, interface, method, args,
                                                    nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                                                    &raw_error));
    glib::Error error(raw_error);
    if (error) ADD_FAILURE() << method << ": " << error->message;
    return reply;
  }

  std::string open_plain_session() {
    glib::Variant reply = call(kBusName, kServicePath, kServiceInterface, "OpenSession",
                               g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (!reply) return {};
    const char* session = nullptr;
    // Skips the first output, which has no use in a plain session, and borrows the path; the
    // return copies it.
    g_variant_get(reply.get(), "(v&o)", nullptr, &session);
    return session;
  }

  void close_session(const std::string& session) {
    if (!session.empty()) call(kBusName, session.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr);
  }

  glib::Object<GDBusConnection> connection_;
};

// Records the content type of every secret this process sends. The keychain shares the process's session
// bus connection, so a filter on it sees the keychain's messages.
class OutgoingContentTypes {
 public:
  // The filter sees only this connection, which is why it takes the one from SecretServiceBus. The
  // bus object must outlive the recorder, as the pointer is not an owning one.
  explicit OutgoingContentTypes(SecretServiceBus& bus) : connection_(bus.connection()) {
    filter_ = g_dbus_connection_add_filter(connection_, &OutgoingContentTypes::filter, this, nullptr);
  }
  ~OutgoingContentTypes() { g_dbus_connection_remove_filter(connection_, filter_); }

  std::vector<std::string> take() {
    // The filter appends from GDBus's worker thread, so the list is swapped out under the lock.
    // Taking it also empties it, so a later call returns only what was sent since.
    std::lock_guard guard(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  // Runs on GDBus's worker thread.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
    const char* member = g_dbus_message_get_member(message);
    GVariant* body = g_dbus_message_get_body(message);
    // Incoming messages and those without a member or body carry no outgoing secret. The message
    // must be returned, since a null return would drop it from the connection.
    if (incoming || member == nullptr || body == nullptr) return message;
    glib::Variant secret;
    // CreateItem sends properties, secret, replace flag, so the secret is argument 1; SetSecret
    // sends the secret alone, as argument 0.
    if (std::string_view(member) == "CreateItem") secret.reset(g_variant_get_child_value(body, 1));
    if (std::string_view(member) == "SetSecret") secret.reset(g_variant_get_child_value(body, 0));
    if (secret) {
      const char* content_type = nullptr;
      // A secret is (session, parameters, value, content type), so index 3 is the content type. It
      // is borrowed from secret and copied into the string below.
      g_variant_get_child(secret.get(), 3, "&s", &content_type);
      auto* recorder = static_cast<OutgoingContentTypes*>(self);
      std::lock_guard guard(recorder->mutex_);
      recorder->seen_.push_back(std::string(member) + " " + content_type);
    }
    return message;
  }

  GDBusConnection* connection_;
  guint filter_ = 0;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip, like a failed ASSERT below, ends SetUp and keeps the test body from running, so the
    // bodies can rely on keychain_ being set.
    if (const char* skip = std::getenv("VIR_SKIP_SECRET_SERVICE"); skip && std::string_view(skip) == "1") {
      GTEST_SKIP() << "VIR_SKIP_SECRET_SERVICE=1";
    }
    const char* scratch = std::getenv("VIR_SECRET_SERVICE_SCRATCH");
    ASSERT_TRUE(scratch && std::string_view(scratch) == "1")
        << "This test needs a throw-away gnome-keyring: run it through native/tests/run-secret-service-tests "
           "(or set VIR_SKIP_SECRET_SERVICE=1 to skip it).";
    ASSERT_TRUE(bus_.connected()) << "no D-Bus session bus";
    ASSERT_TRUE(bus_.has_secret_service()) << "no Secret Service (" << kBusName << ") on the session bus";
    collection_ = bus_.default_collection();
    ASSERT_NE(collection_, "/") << "the Secret Service has no default collection";

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Gives each test its own service name, such as
    // "vir.keychain-test.CallsFromSeveralThreadsDoNotInterfere". Items that one test leaves behind
    // in the shared collection then do not disturb another.
    service_ = std::string("vir.keychain-test.") + info->name();
    keychain_ = make_secret_service_keychain();
  }

  SecretServiceBus bus_;
  std::string collection_;
  std::string service_;
  std::unique_ptr<Keychain> keychain_;
};

TEST_F(SecretServiceKeychainTest, StoresFindsReplacesAndDeletesASecret) {
  EXPECT_EQ(error_of(keychain_->read(service_, "acct")), KeychainError::NotFound);
  EXPECT_EQ(error_of(keychain_->replace(service_, "acct", text("x"))), KeychainError::NotFound);
  EXPECT_EQ(error_of(keychain_->remove(service_, "acct")), KeychainError::NotFound);

  ASSERT_TRUE(keychain_->add(service_, "acct", text("first")));
  EXPECT_EQ(value_of(keychain_->read(service_, "acct")), text("first"));
  EXPECT_EQ(error_of(keychain_->add(service_, "acct", text("second"))), KeychainError::AlreadyExists);
  EXPECT_EQ(value_of(keychain_->read(service_, "acct")), text("first"));

  ASSERT_TRUE(keychain_->replace(service_, "acct", text("second")));
  EXPECT_EQ(value_of(keychain_->read(service_, "acct")), text("second"));
  // Looks past the keychain: a replace that added a second item could still read back correctly,
  // but would show up here as 2.
  EXPECT_EQ(bus_.find({{"service", service_}, {"account", "acct"}}).size(), 1u)
      << "replace must not add an item";

  // Another keychain object, with its own Secret Service session, sees the same item.
  EXPECT_EQ(value_of(make_secret_service_keychain()->read(service_, "acct")), text("second"));

  ASSERT_TRUE(keychain_->remove(service_, "acct"));
  EXPECT_EQ(error_of(keychain_->read(service_, "acct")), KeychainError::NotFound);
  EXPECT_EQ(error_of(keychain_->remove(service_, "acct")), KeychainError::NotFound);
  EXPECT_TRUE(bus_.find({{"service", service_}}).empty());
}

TEST_F(SecretServiceKeychainTest, StoresTheSecretAsBytesInTheDefaultCollection) {
  // gnome-keyring does not keep the content type (it answers "text/plain"), so look at what we send.
  OutgoingContentTypes sent(bus_);
  ASSERT_TRUE(keychain_->add(service_, "acct", text("stored")));
  ASSERT_TRUE(keychain_->replace(service_, "acct", text("again")));
  // The order matters too: add must send CreateItem and replace must send SetSecret, which changes
  // the existing item instead of making a new one.
  EXPECT_EQ(sent.take(), (std::vector<std::string>{"CreateItem application/octet-stream",
                                                   "SetSecret application/octet-stream"}));

  const auto items = bus_.find({{"service", service_}, {"account", "acct"}});
  ASSERT_EQ(items.size(), 1u);
  // The slash keeps a collection whose path merely begins with the same characters from matching.
  EXPECT_TRUE(items[0].path.starts_with(collection_ + "/")) << items[0].path;
  EXPECT_EQ(items[0].secret, "again");
}

TEST_F(SecretServiceKeychainTest, BinarySecretsRoundTripByteForByte) {
  std::vector<std::uint8_t> every_byte(256);
  // Runs from 255 down to 0, so the value holds all 256 byte values and ends in a zero byte.
  for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = static_cast<std::uint8_t>(255 - i);
  std::vector<std::uint8_t> large(64 * 1024);
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (auto& byte : large) byte = static_cast<std::uint8_t>(random());
  const struct {
    const char* name;
    std::vector<std::uint8_t> secret;
  } cases[] = {
      {"empty", {}},
      {"every-byte", every_byte},
      {"inner-and-trailing-nul", {'a', 0, 'b', 0, 0}},
      {"leading-nul", {0, 1, 2}},
      {"invalid-utf8", {0xff, 0xfe, 0xc3, 0x28}},
      {"single-byte", {0x80}},
      {"large", large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is the account, so the cases make separate items and none needs to be removed
    // before the next.
    ASSERT_TRUE(keychain_->add(service_, c.name, bytes(c.secret)));
    EXPECT_EQ(value_of(keychain_->read(service_, c.name)), bytes(c.secret));
    std::vector<std::uint8_t> changed = c.secret;
    // The replacement differs from the original by one trailing zero byte, which shows up any
    // trimming: the empty secret becomes {0}, and 'a', 0, 'b', 0, 0 grows from 5 bytes to 6.
    changed.push_back(0);
    ASSERT_TRUE(keychain_->replace(service_, c.name, bytes(changed)));
    EXPECT_EQ(value_of(keychain_->read(service_, c.name)), bytes(changed));
  }
}

TEST_F(SecretServiceKeychainTest, ItemsOfOtherServicesAndAccountsDoNotCollide) {
  const std::string other = service_ + ".other";
  ASSERT_TRUE(keychain_->add(service_, "a", text("service/a")));
  ASSERT_TRUE(keychain_->add(service_, "b", text("service/b")));
  ASSERT_TRUE(keychain_->add(other, "a", text("other/a")));
  // Names that only differ as prefixes.
  ASSERT_TRUE(keychain_->add(service_, "a.b", text("service/a.b")));
  // Another program's item with the same attribute values is not ours.
  ASSERT_TRUE(bus_.create_foreign_item(collection_, service_, "foreign", "theirs"));
  EXPECT_EQ(error_of(keychain_->read(service_, "foreign")), KeychainError::NotFound);
  // Must succeed and not report AlreadyExists, although the foreign item has the same service and
  // account.
  ASSERT_TRUE(keychain_->add(service_, "foreign", text("ours")));

  ASSERT_TRUE(keychain_->replace(service_, "a", text("service/a v2")));
  ASSERT_TRUE(keychain_->remove(service_, "b"));
  ASSERT_TRUE(keychain_->remove(service_, "foreign"));

  EXPECT_EQ(value_of(keychain_->read(service_, "a")), text("service/a v2"));
  EXPECT_EQ(error_of(keychain_->read(service_, "b")), KeychainError::NotFound);
  EXPECT_EQ(value_of(keychain_->read(other, "a")), text("other/a"));
  EXPECT_EQ(value_of(keychain_->read(service_, "a.b")), text("service/a.b"));
  // This query would match our "foreign" item as well, but that one was removed above. Exactly one
  // result shows that the remove took ours and left the other program's alone.
  const auto foreign = bus_.find({{"service", service_}, {"account", "foreign"}});
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(foreign[0].secret, "theirs");
}

// Unlocks the collection again however the test ends, so later tests find it usable.
class CollectionLock {
 public:
  CollectionLock(SecretServiceBus& bus, std::string collection)
      : bus_(bus), collection_(std::move(collection)) {
    // Must be in the body, after both members are set. A failed lock is not fatal here, so the
    // test has to check locked() itself.
    locked_ = bus_.lock(collection_);
  }
  ~CollectionLock() {
    if (locked_) {
      // EXPECT and not ASSERT, because googletest's fatal assertions cannot be used in a
      // destructor.
      EXPECT_TRUE(bus_.unlock(collection_)) << "could not unlock " << collection_;
    }
  }
  bool locked() const { return locked_; }

 private:
  SecretServiceBus& bus_;
  std::string collection_;
  bool locked_ = false;
};

// The Secret Service's daemon stopped (SIGSTOP) for the scope: its name stays owned and its socket
// open, but nothing answers, as with a hung daemon.
class StoppedService {
 public:
  // The check for a positive pid matters: kill() with pid 0 would stop the test's own process
  // group.
  explicit StoppedService(pid_t pid) : pid_(pid) { stopped_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }
  ~StoppedService() {
    if (stopped_) {
      // A stopped process keeps this signal from being optional: without SIGCONT the daemon would
      // stay frozen for every later test.
      EXPECT_EQ(::kill(pid_, SIGCONT), 0);
    }
  }
  // A copy would resume the daemon when it is destroyed, while the original still counts on it
  // being stopped.
  StoppedService(const StoppedService&) = delete;
  StoppedService& operator=(const StoppedService&) = delete;
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

TEST_F(SecretServiceKeychainTest, AServiceThatStopsAnsweringIsUnavailableByTheDeadline) {
  using std::chrono::steady_clock;
  constexpr auto kDeadline = std::chrono::seconds(1);
  // Far below the 25 s that D-Bus gives each of the several calls of an operation by default.
  constexpr auto kBound = std::chrono::seconds(10);
  ASSERT_TRUE(keychain_->add(service_, "acct", text("kept")));
  // A keychain whose first operation opens its session with the stopped service, and one whose session
  // is open already.
  for (const bool opened : {false, true}) {
    SCOPED_TRACE(opened ? "session open before" : "first operation");
    // Made anew in each round, so that in the first round no session has been opened before the
    // daemon stops.
    auto keychain = make_secret_service_keychain(kDeadline);
    if (opened) {
      ASSERT_EQ(value_of(keychain->read(service_, "acct")), text("kept"));
    }
    {
      StoppedService stopped(bus_.service_pid());
      ASSERT_TRUE(stopped.stopped()) << "cannot stop the Secret Service's daemon";
      // A second caller queued behind the first waits no longer than its own deadline either.
      std::optional<KeychainError> queued;
      steady_clock::duration queued_for{};
      std::thread other([&] {
        const auto begun = steady_clock::now();
        // Runs at the same time as the read below, and either may get to the service first. Both
        // must end as Unavailable within the bound, so the test does not depend on which one waits
        // behind the other.
        queued = error_of(keychain->replace(service_, "acct", text("lost")));
        queued_for = steady_clock::now() - begun;
      });
      const auto begun = steady_clock::now();
      EXPECT_EQ(error_of(keychain->read(service_, "acct")), KeychainError::Unavailable);
      EXPECT_LT(steady_clock::now() - begun, kBound);
      // The join comes before queued and queued_for are read, as the other thread writes them
      // without a lock. It also keeps the daemon stopped until both calls have ended.
      other.join();
      EXPECT_EQ(queued, KeychainError::Unavailable);
      EXPECT_LT(queued_for, kBound);
    }
    // Once the service answers again, the same keychain reaches it again.
    EXPECT_EQ(value_of(keychain->read(service_, "acct")), text("kept"));
  }
}

TEST_F(SecretServiceKeychainTest, ALockedCollectionIsReportedAsLockedNeverAsMissing) {
  ASSERT_TRUE(keychain_->add(service_, "present", text("kept")));
  {
    // The inner scope sets how long the collection is locked: the destructor unlocks it before the
    // final reads, which need it open.
    CollectionLock lock(bus_, collection_);
    ASSERT_TRUE(lock.locked());
    // An absent account must give Locked as well: with the collection locked, NotFound would
    // wrongly tell the caller that nothing is stored there.
    for (const char* account : {"present", "absent"}) {
      SCOPED_TRACE(account);
      EXPECT_EQ(error_of(keychain_->read(service_, account)), KeychainError::Locked);
      EXPECT_EQ(error_of(keychain_->replace(service_, account, text("new"))), KeychainError::Locked);
      EXPECT_EQ(error_of(keychain_->remove(service_, account)), KeychainError::Locked);
    }
    EXPECT_EQ(error_of(keychain_->add(service_, "absent", text("new"))), KeychainError::Locked);
    // A new keychain has a session of its own, so this shows that the answer does not hang on what
    // keychain_ remembers from the earlier add.
    EXPECT_EQ(error_of(make_secret_service_keychain()->read(service_, "present")), KeychainError::Locked);
  }
  // Nothing changed while it was locked.
  EXPECT_EQ(value_of(keychain_->read(service_, "present")), text("kept"));
  // Shows that the refused add of "absent" was not carried out later, once the collection was
  // unlocked.
  EXPECT_EQ(error_of(keychain_->read(service_, "absent")), KeychainError::NotFound);
}

TEST_F(SecretServiceKeychainTest, CallsFromSeveralThreadsDoNotInterfere) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  // One counter for each thread, sized before the threads start, so each writes only its own
  // element and no lock is needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      const std::string account = "thread-" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        const SecretBytes first = text(account + "/" + std::to_string(round));
        // Differs from first and from every other round and thread, for example "thread-2/7/2"
        // after "thread-2/7", so a stale or crossed read cannot pass as correct.
        const SecretBytes second = text(account + "/" + std::to_string(round) + "/2");
        if (!keychain_->add(service_, account, first)) ++failures[t];
        if (value_of(keychain_->read(service_, account)) != first) ++failures[t];
        if (!keychain_->replace(service_, account, second)) ++failures[t];
        if (value_of(keychain_->read(service_, account)) != second) ++failures[t];
        // Needed in every round, as the next round adds the same account again and would otherwise
        // get AlreadyExists.
        if (!keychain_->remove(service_, account)) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_TRUE(bus_.find({{"service", service_}}).empty());
}

}  // namespace
}  // namespace vir::platform
