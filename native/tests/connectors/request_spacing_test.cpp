/*
 * Tests how RequestSpacing limits searches, on a clock that moves only when a test advances it, so
 * windows are checked to the millisecond without real waiting. A test fills a lane by calling
 * take, queues further requests as tasks through ask, then finishes a turn or advances the clock
 * and looks at what was granted. Waiting requests run as tasks of the runtime, so tests poll with
 * eventually for a state they depend on. A request must be seen waiting before the clock moves, or
 * its times would count from the later moment.
 */
#include "connectors/request_spacing.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/connector_harness.h"
#include "support/eventually.h"

namespace vir::test {
namespace {

using business_connectors::RequestSpacing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time stands still until the test moves it; a wait ends once the clock has reached its end. `waits`
// lists each wait's length from the time it began.
class SteppedClock {
 public:
  // Both callbacks hold a pointer to this clock, so it has to outlive the spacing made from it.
  RequestSpacing spacing() {
    return RequestSpacing([this] { return now(); },
                          [this](Clock::time_point until) { return wait(this, until); });
  }
  Clock::time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  void advance(std::chrono::milliseconds step) {
    std::shared_ptr<platform::SharedResult<bool>> tick;
    {
      std::lock_guard lock(mutex_);
      now_ += step;
      // The time and the tick change under one lock. A wait that saw the old time therefore holds
      // the old tick and is woken, and a later one sees the new time.
      tick = std::exchange(tick_, std::make_shared<platform::SharedResult<bool>>());
    }
    // Set after the lock is released, because a wait that resumes takes the same mutex. Every
    // pending wait is woken, and each checks for itself whether its end has come.
    tick->set(true);
  }

 private:
  // Static, with the clock passed as a parameter, so that what it needs lives in the coroutine's
  // own frame and not in the lambda that called it.
  static platform::Task<platform::Wake> wait(SteppedClock* self, Clock::time_point end) {
    {
      std::lock_guard lock(self->mutex_);
      // Recorded once, before the loop, so later wake-ups add no entries.
      self->waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(end - self->now_));
    }
    for (;;) {
      std::shared_ptr<platform::SharedResult<bool>> tick;
      {
        std::lock_guard lock(self->mutex_);
        if (self->now_ >= end) co_return platform::Wake::Elapsed;
        // Copied under the same lock as the time check, so no advance can slip in between. The
        // lock is gone before the co_await below.
        tick = self->tick_;
      }
      if (!co_await tick->get()) co_return platform::Wake::Cancelled;
    }
  }

  mutable std::mutex mutex_;
  Clock::time_point now_{std::chrono::seconds(100)};
  std::vector<std::chrono::milliseconds> waits_;
  std::shared_ptr<platform::SharedResult<bool>> tick_ = std::make_shared<platform::SharedResult<bool>>();
};

// How long a state another thread brings about may take on a busy machine.
constexpr auto kWait = 10s;

class RequestSpacingTest : public ::testing::Test {
 protected:
  // No step of a waiting task runs while the members it uses go.
  ~RequestSpacingTest() override { runtime.stop(); }

  // For turns that are due at once: the clock stands still during the call, so a turn that needed
  // a window to pass would not come.
  RequestSpacing::Turn take(std::string_view operation_id, std::string_view token = "token-a") {
    auto turn = run_to_end(
        runtime, spacing.take_turn(provider("hubspot"), operation("hubspot", operation_id), token, 8000ms));
    // Thrown because ASSERT macros cannot be used in a function that returns a value; the test
    // framework reports the exception as a failure.
    if (!turn) throw std::runtime_error("no turn");
    return std::move(*turn);
  }

  // Asks for a turn in a task of its own; `granted` lists the operations as their turns come.
  platform::TaskHandle ask(std::string operation_id, std::chrono::milliseconds patience = 8000ms) {
    // Captures nothing: the parameters are copied into the coroutine's frame, while captures would
    // go with the lambda when ask returns.
    auto body = [](RequestSpacingTest* self, std::string id,
                   std::chrono::milliseconds wait) -> platform::Task<void> {
      auto turn =
          co_await self->spacing.take_turn(provider("hubspot"), operation("hubspot", id), "token-a", wait);
      std::lock_guard lock(self->mutex);
      // A refusal is listed by its error text, so a test can tell it from a grant.
      self->granted.push_back(turn ? id : std::string(turn.error().text));
      // Keeps the turn beyond the end of this task, so its destruction plays no part in the test.
      if (turn) self->held.push_back(std::move(*turn));
    };
    return runtime.spawn(body(this, std::move(operation_id), patience));
  }

  std::vector<std::string> granted_so_far() {
    std::lock_guard lock(mutex);
    return granted;
  }

  // First, so that it goes last: the clock's and the turns' channels belong to its executor.
  platform::Runtime runtime{1};
  // The order matters: the spacing points to the clock and is made after it, and the held turns
  // are destroyed before both.
  SteppedClock clock;
  RequestSpacing spacing = clock.spacing();
  std::mutex mutex;
  std::vector<std::string> granted;
  std::vector<RequestSpacing::Turn> held;
};

TEST(RequestSpacingRule, LimitsHubSpotsSearchesOnly) {
  struct Case {
    const char* provider;
    const char* operation;
    bool limited;
  };
  // The name alone does not decide: hubspot's lookups count as searches, while superchat's
  // search-contacts is not limited.
  const Case cases[] = {
      {"hubspot", "lookup-contact", true},
      {"hubspot", "lookup-associated-company", true},
      {"hubspot", "search-contact-notes", true},
      {"hubspot", "search-contact-meetings", true},
      {"hubspot", "create-contact", false},
      {"hubspot", "get-account-details", false},
      {"hubspot", "discover-contact-properties", false},
      {"superchat", "search-contacts", false},
      {"lexware", "lookup-contacts", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestSpacing::is_limited(provider(c.provider), operation(c.provider, c.operation)), c.limited)
        << c.provider << " " << c.operation;
  }
}

TEST_F(RequestSpacingTest, FiveSearchesGoAtOnceAndTheSixthOneWindowAfterTheFirstAnswer) {
  std::vector<RequestSpacing::Turn> turns;
  for (int i = 0; i < 5; ++i) turns.push_back(take("search-contact-notes"));
  // Another account has a lane of its own.
  auto other = take("search-contact-notes", "token-b");
  ask("search-contact-calls");
  ASSERT_TRUE(eventually([&] { return spacing.waiting() == 1; }, kWait));
  // Moves the answer away from the requests. The window counts from the answer, so the sixth
  // search is due 1300 ms after the start, not 1000.
  clock.advance(300ms);
  // The third turn taken is the first to be answered, which shows that the order of the requests
  // does not matter.
  turns[2].finish();
  // The answer tells the waiter when its turn comes: one window after it.
  ASSERT_TRUE(eventually([&] { return !clock.waits().empty() && clock.waits().back() == 1000ms; }, kWait));
  // Stops one millisecond short of the window's end. The next step lands exactly on it, which is
  // enough to end the wait.
  clock.advance(999ms);
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return granted_so_far().size() == 1; }, kWait));
  EXPECT_EQ(granted_so_far(), std::vector<std::string>{"search-contact-calls"});
}

TEST_F(RequestSpacingTest, TheContactLookupGoesBeforeTheSearchesThatWaitedLonger) {
  std::vector<RequestSpacing::Turn> turns;
  for (int i = 0; i < 5; ++i) turns.push_back(take("search-contact-notes"));
  ask("lookup-associated-company");
  // Makes sure this search is queued before the lookup is asked for; otherwise the order of
  // arrival would be left to chance.
  ASSERT_TRUE(eventually([&] { return spacing.waiting() == 1; }, kWait));
  ask("lookup-contact");
  ASSERT_TRUE(eventually([&] { return spacing.waiting() == 2; }, kWait));
  // One answer frees one place, so after the window one request goes and the other is still
  // waiting.
  turns[0].finish();
  clock.advance(1000ms);
  ASSERT_TRUE(eventually([&] { return granted_so_far().size() == 1; }, kWait));
  EXPECT_EQ(granted_so_far(), std::vector<std::string>{"lookup-contact"});
  EXPECT_EQ(spacing.waiting(), 1u);
}

TEST_F(RequestSpacingTest, ARefusalClosesTheLaneForOneWindow) {
  auto turn = take("lookup-contact");
  turn.finish();
  // Only one of the five places was used, so the wait that follows comes from the refusal and not
  // from a full lane.
  turn.rate_limited();
  ask("lookup-associated-company");
  ASSERT_TRUE(eventually([&] { return !clock.waits().empty(); }, kWait));
  EXPECT_EQ(clock.waits().front(), 1000ms);
  clock.advance(1000ms);
  ASSERT_TRUE(eventually([&] { return granted_so_far().size() == 1; }, kWait));
  EXPECT_EQ(granted_so_far(), std::vector<std::string>{"lookup-associated-company"});
}

TEST_F(RequestSpacingTest, ASearchWaitsNoLongerThanItsPatienceAndLeavesItsTurnToOthers) {
  std::vector<RequestSpacing::Turn> turns;
  for (int i = 0; i < 5; ++i) turns.push_back(take("search-contact-notes"));
  // No turn is finished here, so no place opens and the 500 ms of patience run out first.
  auto impatient = ask("search-contact-emails", 500ms);
  ASSERT_TRUE(eventually([&] { return spacing.waiting() == 1; }, kWait));
  clock.advance(500ms);
  // Waits for the task itself to end, so its entry is in the list before it is read.
  EXPECT_EQ(impatient.wait(), platform::TaskOutcome::Completed);
  EXPECT_EQ(granted_so_far(), std::vector<std::string>{"BUSINESS_CONNECTOR_REQUEST_FAILED"});
  EXPECT_EQ(spacing.waiting(), 0u);
}

TEST_F(RequestSpacingTest, AnOperationThatIsNotLimitedNeverWaits) {
  std::vector<RequestSpacing::Turn> turns;
  for (int i = 0; i < 5; ++i) turns.push_back(take("search-contact-notes"));
  // The lane is full and the clock does not move, so these calls get their turns only because they
  // bypass the lane.
  for (int i = 0; i < 3; ++i) take("get-account-details");
  EXPECT_EQ(spacing.waiting(), 0u);
}

}  // namespace
}  // namespace vir::test
