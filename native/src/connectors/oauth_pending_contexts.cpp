/*
 * Makes pending contexts and moves them in and out of the shared map. An attempt runs from
 * create_context through store_pending to take_pending, and return_pending can undo the take. The
 * functions that touch the map or its generation hold the state's mutex, and the generation number
 * shows whether the state was changed between two of these calls.
 */
#include "connectors/oauth_pending_contexts.h"

#include <iterator>
#include <mutex>

#include "identity/local_account_scope.h"
#include "platform/codec.h"

namespace vir::business_oauth {
namespace {

// Whole seconds: a context of 599.9 seconds is still valid, one of 600.0 is not.
bool expired(const PendingContext& context, MonotonicClock::time_point now) {
  return now - context.created >= kPendingContextLifetime;
}

}  // namespace

std::expected<NewContext, Code> create_context() {
  auto uuid = platform::make_uuid_v4();
  auto pair = platform::x25519_generate();
  if (!uuid || !pair) return std::unexpected(kBusinessOAuthStateUnavailable);
  return NewContext{platform::format_uuid(*uuid), std::move(pair->private_key), pair->public_key};
}

std::expected<void, Code> store_pending(BusinessOAuthState& state, std::string_view context_id,
                                        std::string_view provider_key, platform::SecretBytes secret,
                                        MonotonicClock::time_point now,
                                        std::optional<std::uint64_t> made_under) {
  std::lock_guard lock(state.mutex);
  // Checked before the sweep, so a refusal here leaves the map as it was. If the caller noted
  // generation 4 and the state is now at 5, the context is refused.
  if (made_under && *made_under != state.generation) return std::unexpected(kBusinessConnectorAccountChanged);
  // Dropped entries wipe their secrets as they go.
  std::erase_if(state.contexts, [&](const auto& entry) { return expired(entry.second, now); });
  // Comes after the sweep, so an expired entry under the same id no longer causes a conflict.
  if (state.contexts.contains(context_id)) return std::unexpected(kBusinessOAuthContextConflict);
  state.contexts.emplace(std::string(context_id),
                         PendingContext{std::string(provider_key), now, std::move(secret), state.generation});
  return {};
}

// Call this before reading the data a context is made from; a number fetched afterwards would not
// reveal a change that happened during the reading.
std::uint64_t pending_generation(BusinessOAuthState& state) {
  std::lock_guard lock(state.mutex);
  return state.generation;
}

std::expected<PendingContext, Code> take_pending(BusinessOAuthState& state, std::string_view context_id,
                                                 std::string_view provider_key,
                                                 MonotonicClock::time_point now) {
  std::lock_guard lock(state.mutex);
  auto found = state.contexts.find(context_id);
  if (found == state.contexts.end()) return std::unexpected(kBusinessOAuthContextMissing);
  // Moved out before the erase, which destroys the map's entry.
  PendingContext context = std::move(found->second);
  state.contexts.erase(found);
  // Records the generation at the take, which return_pending later compares with the current one.
  context.generation = state.generation;
  // Used up whatever the answer: a refused context never comes back.
  if (expired(context, now) || context.provider_key != provider_key)
    return std::unexpected(kBusinessOAuthContextInvalid);
  return context;
}

void return_pending(BusinessOAuthState& state, std::string_view context_id, PendingContext context) {
  std::lock_guard lock(state.mutex);
  // An account change since the take cleared it for good.
  if (context.generation != state.generation) return;
  // try_emplace leaves an existing entry untouched, so a context stored under this id in the
  // meantime wins.
  state.contexts.try_emplace(std::string(context_id), std::move(context));
}

}  // namespace vir::business_oauth
