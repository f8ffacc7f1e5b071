#include "connectors/request_spacing.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "connectors/operation_execution.h"
#include "platform/crypto.h"

namespace vir::business_connectors {
namespace {

using Clock = std::chrono::steady_clock;

// HubSpot's documented limit of its CRM search endpoints, per account.
constexpr std::size_t kSearchesPerWindow = 5;
constexpr std::chrono::milliseconds kWindow{1000};
// A caller is named by the contact lookup; the searches after it only add to the pop-up.
constexpr std::string_view kFirstOperation = "lookup-contact";

using Signals = std::vector<std::shared_ptr<platform::Channel<bool>>>;

void notify(const Signals& signals) {
  for (const auto& signal : signals) signal->try_send(boost::system::error_code{}, true);
}

}  // namespace

struct RequestSpacing::Waiter {
  int rank = 0;
  std::uint64_t number = 0;
  bool granted = false;
  std::uint64_t use = 0;
  // Owned by the waiting task: a lane that outlives the task (a frame destroyed at shutdown) must not
  // destroy a channel after the run time that serves it.
  std::weak_ptr<platform::Channel<bool>> wake;
};

struct RequestSpacing::Lane {
  struct Use {
    std::uint64_t number = 0;
    std::optional<Clock::time_point> ended;  // none while the request is on its way
  };
  std::vector<Use> uses;
  Clock::time_point closed_until{};
  std::vector<std::shared_ptr<Waiter>> waiting;

  void forget_old_uses(Clock::time_point now) {
    std::erase_if(uses, [now](const Use& use) { return use.ended && *use.ended + kWindow <= now; });
  }

  bool idle(Clock::time_point now) {
    forget_old_uses(now);
    return uses.empty() && waiting.empty() && closed_until <= now;
  }

  // Hands the free turns to the waiters, the contact lookup first, then in the order they came.
  void grant(Clock::time_point now, std::uint64_t& next_number, Signals& signals) {
    forget_old_uses(now);
    while (!waiting.empty() && uses.size() < kSearchesPerWindow && now >= closed_until) {
      auto best = std::ranges::min_element(waiting, [](const auto& a, const auto& b) {
        return std::pair(a->rank, a->number) < std::pair(b->rank, b->number);
      });
      std::shared_ptr<Waiter> chosen = *best;
      waiting.erase(best);
      chosen->granted = true;
      chosen->use = next_number++;
      uses.push_back({chosen->use, std::nullopt});
      if (auto wake = chosen->wake.lock()) signals.push_back(std::move(wake));
    }
  }

  // When a turn may come free without a request ending; none when only an answer can free one.
  std::optional<Clock::time_point> next_opening(Clock::time_point now) const {
    if (now < closed_until) return closed_until;
    std::optional<Clock::time_point> earliest;
    for (const Use& use : uses) {
      if (use.ended && (!earliest || *use.ended + kWindow < *earliest)) earliest = *use.ended + kWindow;
    }
    return earliest;
  }

  Signals everyone_waiting() const {
    Signals signals;
    for (const auto& waiter : waiting) {
      if (auto wake = waiter->wake.lock()) signals.push_back(std::move(wake));
    }
    return signals;
  }
};

RequestSpacing::RequestSpacing()
    : RequestSpacing([] { return Clock::now(); },
                     [](Clock::time_point until) {
                       return platform::sleep_for(
                           std::max(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()),
                                    std::chrono::milliseconds(1)));
                     }) {}

RequestSpacing::RequestSpacing(SteadyNow now, WaitUntil wait_until)
    : now_(std::move(now)), wait_until_(std::move(wait_until)) {}

RequestSpacing::~RequestSpacing() = default;

RequestSpacing::Turn::Turn(RequestSpacing* spacing, std::shared_ptr<Lane> lane, std::uint64_t use)
    : spacing_(spacing), lane_(std::move(lane)), use_(use) {}

RequestSpacing::Turn::Turn(Turn&& other) noexcept
    : spacing_(std::exchange(other.spacing_, nullptr)),
      lane_(std::move(other.lane_)),
      use_(other.use_),
      finished_(other.finished_) {}

RequestSpacing::Turn& RequestSpacing::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    finish();
    spacing_ = std::exchange(other.spacing_, nullptr);
    lane_ = std::move(other.lane_);
    use_ = other.use_;
    finished_ = other.finished_;
  }
  return *this;
}

RequestSpacing::Turn::~Turn() { finish(); }

void RequestSpacing::Turn::finish() {
  if (spacing_ == nullptr || finished_) return;
  finished_ = true;
  spacing_->end_use(*lane_, use_);
}

void RequestSpacing::Turn::rate_limited() {
  if (spacing_ != nullptr) spacing_->close_lane(*lane_);
}

bool RequestSpacing::is_limited(const RuntimeProvider& provider, const RuntimeOperation& operation) {
  return provider.provider_key == "hubspot" && operation.method == "POST" &&
         operation.path.ends_with("/search");
}

std::shared_ptr<RequestSpacing::Lane> RequestSpacing::join_lane(const RuntimeProvider& provider,
                                                                std::string_view token,
                                                                std::shared_ptr<Waiter> waiter) {
  std::string key = provider.provider_key;
  key.push_back('\n');
  if (auto digest =
          platform::sha256(std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size())))
    key.append(digest->begin(), digest->end());
  std::lock_guard lock(mutex_);
  // A renewed token opens a new lane; the old ones go once nothing is left in them.
  const auto now = now_();
  std::erase_if(lanes_, [now](auto& entry) { return entry.second->idle(now); });
  auto& lane = lanes_[key];
  if (!lane) lane = std::make_shared<Lane>();
  waiter->number = next_number_++;
  lane->waiting.push_back(std::move(waiter));
  return lane;
}

void RequestSpacing::end_use(Lane& lane, std::uint64_t use) {
  Signals signals;
  {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    for (auto& entry : lane.uses) {
      if (entry.number == use) entry.ended = now;
    }
    // The waiters sleep until an answer ends a turn when every turn is on its way; now they can tell
    // when the next one comes free.
    signals = lane.everyone_waiting();
  }
  notify(signals);
}

void RequestSpacing::close_lane(Lane& lane) {
  std::lock_guard lock(mutex_);
  lane.closed_until = std::max(lane.closed_until, now_() + kWindow);
}

std::size_t RequestSpacing::waiting() {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, lane] : lanes_) count += lane->waiting.size();
  return count;
}

platform::Task<std::expected<RequestSpacing::Turn, Code>> RequestSpacing::take_turn(
    const RuntimeProvider& provider, const RuntimeOperation& operation, std::string_view token,
    std::chrono::milliseconds patience) {
  if (!is_limited(provider, operation)) co_return Turn{};
  const platform::Executor executor = co_await platform::current_executor();
  auto waiter = std::make_shared<Waiter>();
  waiter->rank = operation.id == kFirstOperation ? 0 : 1;
  const auto wake = std::make_shared<platform::Channel<bool>>(executor, 1);
  waiter->wake = wake;
  const auto deadline = now_() + patience;
  auto lane = join_lane(provider, token, waiter);
  // A turn granted meanwhile is handed back unused.
  auto give_up = [&] {
    Signals signals;
    {
      std::lock_guard lock(mutex_);
      std::erase(lane->waiting, waiter);
      if (!waiter->granted) return;
      std::erase_if(lane->uses, [&](const Lane::Use& use) { return use.number == waiter->use; });
      signals = lane->everyone_waiting();
    }
    notify(signals);
  };
  for (;;) {
    Signals signals;
    bool granted = false;
    bool expired = false;
    Clock::time_point until{};
    {
      std::lock_guard lock(mutex_);
      const auto now = now_();
      lane->grant(now, next_number_, signals);
      granted = waiter->granted;
      if (!granted && now >= deadline) {
        std::erase(lane->waiting, waiter);
        expired = true;
      } else if (!granted) {
        until = std::min(lane->next_opening(now).value_or(deadline), deadline);
      }
    }
    notify(signals);
    if (granted) co_return Turn(this, lane, waiter->use);
    if (expired) co_return std::unexpected(kBusinessConnectorRequestFailed);
    // Named, not temporaries of the co_await expression (see run_blocking).
    auto timer = wait_until_(until);
    auto nudge = platform::receive<bool>(*wake);
    auto either = platform::first_of(std::move(timer), std::move(nudge));
    auto woke = co_await std::move(either);
    const bool cancelled =
        woke.index() == 0 ? std::get<0>(woke) == platform::Wake::Cancelled : !std::get<1>(woke).has_value();
    if (cancelled) {
      give_up();
      co_return std::unexpected(kBusinessConnectorRequestFailed);
    }
  }
}

}  // namespace vir::business_connectors
