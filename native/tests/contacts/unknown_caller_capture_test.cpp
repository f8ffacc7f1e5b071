// The two capture switches, through their commands as the main window calls them, over a temporary
// home.

#include "contacts/unknown_caller_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/contacts_harness.h"

namespace vir::test {
namespace {

namespace fs = std::filesystem;

// Drives two on/off switches, one for local and one for business capture, and compares each answer
// with the small JSON file behind the switch. The get and set helpers hand both switches to the
// command, because turning one on has to turn the other off and a read may have to settle a
// conflict between them. A switch keeps what it read from its file, so a case that plants a file
// by hand calls restart() before it expects the new content to count. The fixture starts with the
// business switch on.
std::unexpected<Code> failed(Code code) { return std::unexpected(code); }

class CaptureSwitches : public ContactsTest {
 protected:
  fs::path local_file() { return config_path(home, "unknown-caller-capture-v1.json"); }
  fs::path business_file() { return config_path(home, "unknown-caller-business-capture-v1.json"); }
  using Reply = CommandResult<UnknownCallerCapturePreferenceProjection>;
  Reply get_local() {
    return unknown_caller_contacts::get_unknown_caller_capture_preference(program->local_switch(),
                                                                          program->business_switch());
  }
  Reply get_business() {
    return unknown_caller_contacts::get_unknown_caller_business_capture_preference(
        program->local_switch(), program->business_switch());
  }
  Reply set_local(bool on) {
    return unknown_caller_contacts::set_unknown_caller_capture_preference(program->local_switch(),
                                                                          program->business_switch(), on);
  }
  Reply set_business(bool on) {
    return unknown_caller_contacts::set_unknown_caller_business_capture_preference(
        program->local_switch(), program->business_switch(), on);
  }
  static Reply on(bool enabled) { return UnknownCallerCapturePreferenceProjection{enabled}; }
};

TEST_F(CaptureSwitches, WithoutFilesBothAreOffAndNothingIsWritten) {
  fs::remove(business_file());  // the fixture's own switch
  restart();
  EXPECT_EQ(get_local(), on(false));
  EXPECT_EQ(get_business(), on(false));
  EXPECT_FALSE(fs::exists(local_file()));
  EXPECT_FALSE(fs::exists(business_file()));
}

TEST_F(CaptureSwitches, SwitchingOneOnSwitchesTheOtherOffFirst) {
  fs::remove(business_file());
  restart();
  // A mask of 0 strips no permission bits, so the 0600 checked below has to come from the mode the
  // writer itself asks for.
  const mode_t old_mask = ::umask(0);
  EXPECT_EQ(set_local(true), on(true));
  ::umask(old_mask);
  // The business file is written although that switch was off already.
  EXPECT_EQ(read_text(business_file()), R"({"version":1,"enabled":false})");
  EXPECT_EQ(read_text(local_file()), R"({"version":1,"enabled":true})");
  EXPECT_EQ(file_mode(business_file()), 0600u);
  EXPECT_EQ(file_mode(local_file()), 0600u);
  EXPECT_EQ(get_business(), on(false));

  // The same exchange in the other direction: the local file goes from true to false as part of
  // this one call.
  EXPECT_EQ(set_business(true), on(true));
  EXPECT_EQ(get_local(), on(false));
  EXPECT_EQ(read_text(local_file()), R"({"version":1,"enabled":false})");

  // Switching off never changes the other switch.
  EXPECT_EQ(set_local(false), on(false));
  EXPECT_EQ(get_business(), on(true));
  EXPECT_EQ(set_local(true), on(true));
  EXPECT_EQ(set_business(false), on(false));
  EXPECT_EQ(get_local(), on(true));
}

TEST_F(CaptureSwitches, BothFoundOnTheBusinessSwitchWins) {
  // The first get after a start is what settles the conflict, so either command has to be able to
  // do it. Both files are planted again for the second order because the first round has already
  // repaired them.
  for (int first : {0, 1}) {
    SCOPED_TRACE(first == 0 ? "local read first" : "business read first");
    write_text(local_file(), R"({"version":1,"enabled":true})");
    // The array form gives the fields by position, version 1 and then enabled, and is read like
    // the object form.
    write_text(business_file(), R"([1,true])");
    restart();
    if (first == 0) {
      EXPECT_EQ(get_local(), on(false));
    } else {
      EXPECT_EQ(get_business(), on(true));
    }
    EXPECT_EQ(read_text(local_file()), R"({"version":1,"enabled":false})");
    EXPECT_EQ(get_local(), on(false));
    EXPECT_EQ(get_business(), on(true));
  }
}

TEST_F(CaptureSwitches, ADamagedFileIsReportedOnEveryReadUntilASetRewritesIt) {
  // A file counts as damaged when its version is not 1, when a field is unknown, missing or of the
  // wrong type, or when it is empty or cut off. None of these falls back to off.
  const std::string damaged[] = {
      R"({"version":2,"enabled":true})", R"({"version":1,"enabled":true,"x":1})", R"({"version":1})", "", "{",
      R"({"version":1,"enabled":"yes"})"};
  for (const std::string& content : damaged) {
    SCOPED_TRACE(content);
    write_text(local_file(), content);
    restart();
    // Asked twice because a failed read must not leave a plain off behind for the next caller.
    EXPECT_EQ(program->local_switch().current(), failed(kUnknownCallerPreferenceInvalid));
    EXPECT_EQ(program->local_switch().current(), failed(kUnknownCallerPreferenceInvalid));
    // The business switch is on, so its get settles and reads the local switch as well.
    EXPECT_EQ(get_business(), failed(kUnknownCallerPreferenceInvalid));
    ASSERT_TRUE(program->local_switch().set(false));
    EXPECT_EQ(get_local(), on(false));
  }
}

TEST_F(CaptureSwitches, AFileIsReadOncePerRun) {
  EXPECT_EQ(get_business(), on(true));
  // The file now says off while the running program has already read on, so the two answers around
  // restart() show which source is used.
  write_text(business_file(), R"({"version":1,"enabled":false})");
  EXPECT_EQ(get_business(), on(true));
  restart();
  EXPECT_EQ(get_business(), on(false));
}

TEST_F(CaptureSwitches, AFailedWriteKeepsFileAndCacheAndTheStepsBeforeIt) {
  EXPECT_EQ(get_local(), on(false));
  // A directory with an entry where the local switch's temporary goes: its write cannot happen.
  fs::create_directories(local_file().string() + ".next/entry");
  // The business switch is written first and the local one second. The second write fails, the
  // command reports it, and the first step is not undone, so both switches end up off and never
  // both on.
  EXPECT_EQ(set_local(true), failed(kUnknownCallerPreferenceWriteFailed));
  EXPECT_EQ(get_local(), on(false));
  EXPECT_FALSE(fs::exists(local_file()));
  // The business switch was already switched off by then, and stays off.
  EXPECT_EQ(get_business(), on(false));
  EXPECT_EQ(read_text(business_file()), R"({"version":1,"enabled":false})");
}

}  // namespace
}  // namespace vir::test
