#pragma once

// How often the requests of one account may reach a provider that limits them. HubSpot takes at most
// five CRM searches per rolling second per account and answers any beyond with 429, often without a
// Retry-After; one caller lookup already sends six searches within a few dozen milliseconds, and two
// lookups at once a dozen. Every search of the program therefore passes one spacing per provider and
// credential before it is sent.
//
// A search holds its turn from the moment it is sent until its answer is in and for one window after
// that: the provider counted it at some instant in between, so no sixth search can meet it in any
// rolling window however long the way there and back takes. A 429 closes the lane for one window, so
// retries land outside the window that refused them. The contact lookup goes before the optional
// searches that wait; each waits at most its operation's deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "connectors/provider_catalog.h"
#include "ipc/code.h"
#include "platform/runtime.h"

namespace vir::business_connectors {

class RequestSpacing {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
  // Sleeps until the steady time given: a deadline, not a duration, so that a clock that moves
  // between reading it and starting the timer cannot stretch the wait.
  using WaitUntil = std::function<platform::Task<platform::Wake>(std::chrono::steady_clock::time_point)>;

  // The steady clock and the run time's timers.
  RequestSpacing();
  RequestSpacing(SteadyNow now, WaitUntil wait_until);
  ~RequestSpacing();
  RequestSpacing(const RequestSpacing&) = delete;
  RequestSpacing& operator=(const RequestSpacing&) = delete;

  struct Lane;

  // One request's turn; an empty turn (an operation that is not limited) spaces nothing. The turn
  // ends when finish() is called or the turn is dropped.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

    // The answer is in: the turn counts until one window from now.
    void finish();
    // The provider answered 429: nothing more of this lane is sent for one window from now.
    void rate_limited();

   private:
    friend class RequestSpacing;
    Turn(RequestSpacing* spacing, std::shared_ptr<Lane> lane, std::uint64_t use);
    RequestSpacing* spacing_ = nullptr;
    std::shared_ptr<Lane> lane_;
    std::uint64_t use_ = 0;
    bool finished_ = false;
  };

  // Whether the provider limits this operation: HubSpot's CRM searches.
  static bool is_limited(const RuntimeProvider& provider, const RuntimeOperation& operation);

  // Waits for the operation's turn in the lane of the provider and this token. "BUSINESS_CONNECTOR_
  // REQUEST_FAILED" when no turn came within `patience` or the task was cancelled; nothing was sent.
  platform::Task<std::expected<Turn, Code>> take_turn(const RuntimeProvider& provider,
                                                      const RuntimeOperation& operation,
                                                      std::string_view token,
                                                      std::chrono::milliseconds patience);

  // How many requests wait for their turn now, in every lane.
  std::size_t waiting();

 private:
  struct Waiter;
  void end_use(Lane& lane, std::uint64_t use);
  void close_lane(Lane& lane);
  // The lane of the provider and the token, with `waiter` in its line.
  std::shared_ptr<Lane> join_lane(const RuntimeProvider& provider, std::string_view token,
                                  std::shared_ptr<Waiter> waiter);

  SteadyNow now_;
  WaitUntil wait_until_;
  std::mutex mutex_;
  // By provider key and a digest of the credential, so that no token is kept.
  std::map<std::string, std::shared_ptr<Lane>, std::less<>> lanes_;
  std::uint64_t next_number_ = 1;
};

}  // namespace vir::business_connectors
