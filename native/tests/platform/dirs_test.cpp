/*
 * Checks how the config, data and runtime directories are resolved from the XDG variables and
 * HOME, and when a directory counts as private to the user. Cases that touch the environment work
 * in a TempHome, change variables through set_env, call the lookup and compare the result with a
 * path or a DirsError. The override cases replace the environment's answer through free functions
 * whose state outlives a single call, so their fixture clears it after each test. The private
 * directory cases build a path on disk, call ensure_private_directory or
 * create_owner_only_directories, and then read the modes back with lstat.
 */
#include "platform/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using vir::platform::DirKind;
using vir::platform::DirsError;
using vir::platform::PrivateDirectoryError;

// Appended as one path component to the config and data directories. The runtime directory is
// expected without it.
constexpr std::string_view kBundle = VIR_BUNDLE_IDENTIFIER;

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask drops
// the file type but keeps the set-id and sticky bits, so comparing with 0700 rules those out too.
// If lstat fails, the test is marked failed and 0 comes back from the zeroed struct.
mode_t mode_of(const fs::path& path) {
  struct stat status{};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// The umask belongs to the whole process. Setting it returns the previous value, which the
// destructor puts back even when an ASSERT leaves the test early.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

struct XdgCase {
  const char* label;
  std::optional<std::string> xdg_value;  // nullopt: unset; "@": the temp home's own directory
  bool expect_xdg;                       // otherwise the fallback below HOME
};

TEST(Dirs, ConfigAndDataComeFromTheXdgVariableElseFromHome) {
  const XdgCase cases[] = {
      {"absolute variable", "@", true},
      {"unset variable", std::nullopt, false},
      {"empty variable", "", false},
      {"relative variable", "relative/dir", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    vir::test::TempHome home;
    // An unset optional compares unequal to "@", so nullopt falls through and is returned as it
    // is, which makes set_env unset the variable. Only "@" differs between the two variables, as
    // each then gets its own directory.
    auto value = [&](const fs::path& own) -> std::optional<std::string> {
      if (c.xdg_value == "@") return own.string();
      return c.xdg_value;
    };
    home.set_env("XDG_CONFIG_HOME", value(home.config_home()));
    home.set_env("XDG_DATA_HOME", value(home.data_home()));

    auto config = vir::platform::config_dir(kBundle);
    auto data = vir::platform::data_dir(kBundle);
    // Stops before the dereferences below, which need a value.
    ASSERT_TRUE(config);
    ASSERT_TRUE(data);
    // With "relative/dir" the variable is ignored rather than joined to anything, so the expected
    // path is .config below HOME followed by the bundle.
    EXPECT_EQ(*config, (c.expect_xdg ? home.config_home() : home.home() / ".config") / kBundle);
    EXPECT_EQ(*data, (c.expect_xdg ? home.data_home() : home.home() / ".local/share") / kBundle);
    // A lookup is only a lookup: the setup step must not create the directory.
    EXPECT_FALSE(fs::exists(*config));
    EXPECT_FALSE(fs::exists(*data));
  }
}

TEST(Dirs, WithoutXdgVariablesAnUnsetOrRelativeHomeIsUnresolvable) {
  // An empty HOME counts like an unset one. A relative one is refused because the result would
  // depend on the current working directory.
  const std::optional<std::string> homes[] = {std::nullopt, "", "home/relative"};
  for (const auto& value : homes) {
    SCOPED_TRACE(value.value_or("<unset>"));
    vir::test::TempHome home;
    home.set_env("XDG_CONFIG_HOME", std::nullopt);
    home.set_env("XDG_DATA_HOME", std::nullopt);
    home.set_env("HOME", value);
    EXPECT_EQ(vir::platform::config_dir(kBundle), std::unexpected(DirsError::Unresolvable));
    EXPECT_EQ(vir::platform::data_dir(kBundle), std::unexpected(DirsError::Unresolvable));
  }
  // The variables alone are enough.
  vir::test::TempHome home;
  // XDG_CONFIG_HOME still holds the value TempHome gave it, so the lookup has no need of HOME.
  home.set_env("HOME", std::nullopt);
  EXPECT_EQ(vir::platform::config_dir(kBundle), home.config_home() / kBundle);
}

TEST(Dirs, ABundleIdentifierThatIsNotOnePathComponentIsUnresolvable) {
  vir::test::TempHome home;
  // Each entry would name something other than one new entry below the base: the base itself, its
  // parent, or a path with separators. The last needs its explicit length of 3, since without it
  // the view would end at the NUL and be the valid name "a".
  const std::string_view bundles[] = {"", ".", "..", "de.zez-ov.cti/../x", std::string_view("a\0b", 3)};
  for (std::string_view bundle : bundles) {
    SCOPED_TRACE(std::string(bundle));
    EXPECT_EQ(vir::platform::config_dir(bundle), std::unexpected(DirsError::Unresolvable));
    EXPECT_EQ(vir::platform::data_dir(bundle), std::unexpected(DirsError::Unresolvable));
  }
}

TEST(Dirs, RuntimeDirIsXdgRuntimeDirWhenSet) {
  vir::test::TempHome home;
  EXPECT_EQ(vir::platform::runtime_dir(), home.runtime_dir());
}

TEST(Dirs, WithoutXdgRuntimeDirTheRuntimeDirIsAPrivateDirectoryBelowTheCacheDirectoryOfHome) {
  struct Case {
    const char* label;
    std::optional<std::string> runtime;
    bool cache_variable;
  };
  // The relative value "rel" must lead to the same fallback as an unset variable, just as it does
  // for config and data.
  for (const auto& c : {Case{"unset, cache below HOME", std::nullopt, false},
                        Case{"relative, cache below HOME", "rel", false},
                        Case{"unset, XDG_CACHE_HOME", std::nullopt, true}}) {
    SCOPED_TRACE(c.label);
    vir::test::TempHome home;
    // With a umask of 0 nothing is masked out, so the 0700 expected below has to come from the
    // lookup itself and not from the environment of the test run.
    ScopedUmask umask(0);
    home.set_env("XDG_RUNTIME_DIR", c.runtime);
    home.set_env("XDG_CACHE_HOME",
                 c.cache_variable ? std::optional(home.cache_home().string()) : std::nullopt);
    auto dir = vir::platform::runtime_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, (c.cache_variable ? home.cache_home() : home.home() / ".cache") / "vir-evazove-runtime");
    // symlink_status does not follow links, so a link to a directory would fail here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*dir)));
    EXPECT_EQ(mode_of(*dir), 0700);
    // Looked up again, the same directory is accepted.
    EXPECT_EQ(vir::platform::runtime_dir(), dir);
  }
}

// Unlike the config and data lookups, the runtime fallback creates its directory, so it has to
// judge whatever already sits under that name. Two variants are tried: a link to a directory that
// would pass on its own, and a real directory open to others.
TEST(Dirs, APlantedRuntimeFallbackDirectoryMakesTheRuntimeDirUnresolvable) {
  vir::test::TempHome home;
  home.set_env("XDG_RUNTIME_DIR", std::nullopt);
  home.set_env("XDG_CACHE_HOME", home.cache_home().string());
  fs::create_directories(home.cache_home());
  const fs::path own = home.cache_home() / "vir-evazove-runtime";

  const fs::path elsewhere = home.root() / "elsewhere";
  fs::create_directory(elsewhere);
  // Mode 0700 leaves the link as the one thing that can be objected to.
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(elsewhere, own);
  EXPECT_EQ(vir::platform::runtime_dir(), std::unexpected(DirsError::Unresolvable));

  // Removes the link itself; the directory it points to stays.
  fs::remove(own);
  fs::create_directory(own);
  // Set separately because create_directory is subject to the umask, which would usually clear
  // some of these bits.
  fs::permissions(own, fs::perms::all, fs::perm_options::replace);
  EXPECT_EQ(vir::platform::runtime_dir(), std::unexpected(DirsError::Unresolvable));
  // The refused directory keeps its mode: it is not tightened to 0700 and then accepted.
  EXPECT_EQ(mode_of(own), 0777);

  // Without HOME and XDG_CACHE_HOME there is nowhere of this user's own.
  home.set_env("XDG_CACHE_HOME", std::nullopt);
  home.set_env("HOME", std::nullopt);
  EXPECT_EQ(vir::platform::runtime_dir(), std::unexpected(DirsError::Unresolvable));
}

// Overrides are set through free functions and not held by the fixture, so without TearDown they
// would carry over into later tests of the same process.
class DirsOverrides : public ::testing::Test {
 protected:
  void TearDown() override { vir::platform::clear_dir_overrides(); }
  vir::test::TempHome home_;
};

TEST_F(DirsOverrides, AnOverriddenBaseReplacesTheEnvironment) {
  vir::platform::override_dir(DirKind::Config, home_.root() / "cfg");
  vir::platform::override_dir(DirKind::Data, home_.root() / "dat");
  vir::platform::override_dir(DirKind::Runtime, home_.root() / "run");
  EXPECT_EQ(vir::platform::config_dir(kBundle), home_.root() / "cfg" / kBundle);
  EXPECT_EQ(vir::platform::data_dir(kBundle), home_.root() / "dat" / kBundle);
  // An overridden runtime base is returned unchanged, while config and data still get the bundle
  // appended.
  EXPECT_EQ(vir::platform::runtime_dir(), home_.root() / "run");

  vir::platform::clear_dir_overrides();
  EXPECT_EQ(vir::platform::config_dir(kBundle), home_.config_home() / kBundle);
  EXPECT_EQ(vir::platform::runtime_dir(), home_.runtime_dir());
}

TEST_F(DirsOverrides, EachKindCanBeMadeUnresolvableOnItsOwn) {
  // This is how a test makes the setup step meet an application configuration directory that
  // cannot be determined, while everything else still resolves.
  vir::platform::make_dir_unresolvable(DirKind::Config);
  EXPECT_EQ(vir::platform::config_dir(kBundle), std::unexpected(DirsError::Unresolvable));
  EXPECT_EQ(vir::platform::data_dir(kBundle), home_.data_home() / kBundle);
  EXPECT_EQ(vir::platform::runtime_dir(), home_.runtime_dir());

  // Drops the Config setting made above; otherwise config_dir would still fail in the second half,
  // which expects it to resolve.
  vir::platform::clear_dir_overrides();
  vir::platform::make_dir_unresolvable(DirKind::Data);
  vir::platform::make_dir_unresolvable(DirKind::Runtime);
  EXPECT_TRUE(vir::platform::config_dir(kBundle));
  EXPECT_EQ(vir::platform::data_dir(kBundle), std::unexpected(DirsError::Unresolvable));
  EXPECT_EQ(vir::platform::runtime_dir(), std::unexpected(DirsError::Unresolvable));
}

class PrivateDirectory : public ::testing::Test {
 protected:
  vir::test::TempHome home_;
  // Has three levels below the root, none of which exists at first, so tests can tell the leaf
  // from its parents. It must stay declared after home_, because members are initialised in that
  // order.
  fs::path dir_ = home_.root() / "base" / "vir-evazove-journal-v2" / "bundle";
};

TEST_F(PrivateDirectory, AMissingDirectoryIsCreatedOwnerOnlyWithItsParents) {
  {
    // Without any masking, a directory made with the usual 0777 would show up as such in the mode
    // checks.
    ScopedUmask umask(0);
    ASSERT_TRUE(vir::platform::ensure_private_directory(dir_));
  }
  EXPECT_EQ(mode_of(dir_), 0700);
  // The parents it made are the program's own as well.
  EXPECT_EQ(mode_of(dir_.parent_path()), 0700);
  EXPECT_EQ(mode_of(dir_.parent_path().parent_path()), 0700);
  // Created again (every session journal creation does this), it is accepted as it is.
  EXPECT_TRUE(vir::platform::ensure_private_directory(dir_));
  // A trailing slash must not turn the same directory into a different case.
  EXPECT_TRUE(vir::platform::ensure_private_directory(dir_.string() + "/"));
}

TEST_F(PrivateDirectory, OwnDirectoriesAreMadeOwnerOnlyAndWhatExistsIsLeftAlone) {
  fs::create_directory(home_.root() / "base");
  // Stands for a directory that was there before. Its 0755 would be refused by
  // ensure_private_directory as the final directory, but here it is merely a parent and must keep
  // its mode.
  fs::permissions(home_.root() / "base", fs::perms(0755), fs::perm_options::replace);
  {
    ScopedUmask umask(0);
    ASSERT_TRUE(vir::platform::create_owner_only_directories(dir_));
    EXPECT_TRUE(vir::platform::create_owner_only_directories(dir_));
  }
  EXPECT_EQ(mode_of(dir_), 0700);
  EXPECT_EQ(mode_of(dir_.parent_path()), 0700);
  EXPECT_EQ(mode_of(home_.root() / "base"), 0755);

  // A file where a directory belongs stops it, as root too.
  std::ofstream(home_.root() / "file") << "x";
  // The file is a parent in the first call and the final component in the second; both give
  // NotADirectory.
  EXPECT_EQ(vir::platform::create_owner_only_directories(home_.root() / "file" / "below"),
            std::unexpected(PrivateDirectoryError::NotADirectory));
  EXPECT_EQ(vir::platform::create_owner_only_directories(home_.root() / "file"),
            std::unexpected(PrivateDirectoryError::NotADirectory));
}

TEST_F(PrivateDirectory, ANewDirectoryIsOwnerOnlyEvenWhenTheUmaskTakesOwnerBits) {
  // The parents are made before the umask changes. Made under it they could lack the owner's write
  // bit, and a user other than root could then not create the last directory inside them.
  fs::create_directories(dir_.parent_path());
  {
    // A mkdir asking for 0700 under this umask yields 0700 & ~0277 = 0500, so the expected 0700
    // needs the mode to be set after creation.
    ScopedUmask umask(0277);
    ASSERT_TRUE(vir::platform::ensure_private_directory(dir_));
  }
  EXPECT_EQ(mode_of(dir_), 0700);
}

TEST_F(PrivateDirectory, TheSessionJournalLayoutBelowTheRuntimeDir) {
  auto runtime = vir::platform::runtime_dir();
  ASSERT_TRUE(runtime);
  const fs::path journal = *runtime / "vir-evazove-journal-v2" / kBundle;
  ASSERT_TRUE(vir::platform::ensure_private_directory(journal));
  EXPECT_EQ(mode_of(journal), 0700);
}

TEST_F(PrivateDirectory, WhatIsNotAPrivateDirectoryOfTheUserIsRefusedAndLeftAlone) {
  const fs::path target = home_.root() / "target";
  fs::create_directory(target);
  // The target meets the rules for a private directory, so the link cases can fail only because of
  // the link.
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(dir_.parent_path());

  struct Case {
    const char* label;
    // A plain function pointer is enough because the lambdas capture nothing; the paths come in as
    // arguments.
    void (*make)(const fs::path& dir, const fs::path& target);
    PrivateDirectoryError expected;
    mode_t mode_after;  // of the thing in dir's place (lstat), 0 for a symbolic link
  };
  const Case cases[] = {
      {"symbolic link to a good directory",
       [](const fs::path& dir, const fs::path& target) { fs::create_directory_symlink(target, dir); },
       PrivateDirectoryError::NotADirectory, 0},
      {"dangling symbolic link",
       [](const fs::path& dir, const fs::path& target) {
         fs::create_directory_symlink(target / "gone", dir);
       },
       PrivateDirectoryError::NotADirectory, 0},
      {"regular file",
       [](const fs::path& dir, const fs::path&) {
         std::FILE* f = std::fopen(dir.c_str(), "w");
         std::fclose(f);
         // Gives the file the mode a good directory has, so that its type is what gets it refused.
         fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
       },
       PrivateDirectoryError::NotADirectory, 0700},
      {"mode 0755",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directory(dir);
         fs::permissions(dir, static_cast<fs::perms>(0755), fs::perm_options::replace);
       },
       PrivateDirectoryError::WrongMode, 0755},
      {"mode 0777",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms::all, fs::perm_options::replace);
       },
       PrivateDirectoryError::WrongMode, 0777},
      {"mode 0500",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directory(dir);
         // Too few bits are refused like too many: the owner cannot write here, although nobody
         // else has access.
         fs::permissions(dir, static_cast<fs::perms>(0500), fs::perm_options::replace);
       },
       PrivateDirectoryError::WrongMode, 0500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.make(dir_, target);
    EXPECT_EQ(vir::platform::ensure_private_directory(dir_), std::unexpected(c.expected));
    // With a trailing slash the system would resolve a link in the last place and look at its
    // target, so this form must be refused with the same error.
    EXPECT_EQ(vir::platform::ensure_private_directory(dir_.string() + "/"), std::unexpected(c.expected));
    if (c.mode_after != 0) {
      EXPECT_EQ(mode_of(dir_), c.mode_after);
    }
    // Nothing was created or changed through a link.
    EXPECT_EQ(mode_of(target), 0700);
    EXPECT_TRUE(fs::is_empty(target));
    // fs::permissions follows links: it would throw on the dangling one and act on the target of
    // the other, so links are skipped.
    if (!fs::is_symlink(dir_)) fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove(dir_);
  }
}

TEST_F(PrivateDirectory, ADirectoryOfAnotherUserIsRefused) {
  fs::path foreign;
  // Giving a directory away takes root. Any other user needs a directory that already belongs to
  // someone else, and "/" serves for that.
  if (::geteuid() == 0) {
    foreign = home_.root() / "foreign";
    fs::create_directory(foreign);
    // The mode is right, so only the owner is left to refuse.
    fs::permissions(foreign, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  } else {
    foreign = "/";  // owned by root; nothing is created or changed there
  }
  EXPECT_EQ(vir::platform::ensure_private_directory(foreign),
            std::unexpected(PrivateDirectoryError::WrongOwner));
}

TEST_F(PrivateDirectory, AParentThatIsAFileCannotBeCreatedThrough) {
  std::FILE* file = std::fopen((home_.root() / "base").c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  // The obstacle is two levels above the final directory, so the error is CreateFailed and not the
  // NotADirectory given for a file in the directory's own place.
  EXPECT_EQ(vir::platform::ensure_private_directory(dir_),
            std::unexpected(PrivateDirectoryError::CreateFailed));
}

}  // namespace
