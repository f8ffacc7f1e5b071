#pragma once

// The local account scope: the tenant the local data belongs to and the business operation scope that
// changes with every account change. For now only what start-up registers.

#include <boost/uuid/uuid.hpp>
#include <expected>
#include <mutex>
#include <optional>

#include "code.h"

namespace vir {

inline constexpr Code kLocalAccountScopeUnavailable{"LOCAL_ACCOUNT_SCOPE_UNAVAILABLE"};
inline constexpr Code kBusinessConnectorAccountChanged{"BUSINESS_CONNECTOR_ACCOUNT_CHANGED"};

class LocalAccountScope {
 public:
  // The persisted tenant is read from its file when first needed; the business operation scope
  // starts as a fresh random version-4 UUID. Touches no file.
  LocalAccountScope();

  LocalAccountScope(const LocalAccountScope&) = delete;
  LocalAccountScope& operator=(const LocalAccountScope&) = delete;

  // Read under the scope lock, which is released at once.
  boost::uuids::uuid business_operation_scope() const;
  bool tenant_loaded() const;

  // The held scope lock, kept by an account-sensitive operation for its whole run.
  using Guard = std::unique_lock<std::mutex>;
  // Takes the scope lock. A missing expected scope where one is required, or one that differs from
  // the current scope, is "BUSINESS_CONNECTOR_ACCOUNT_CHANGED" (the lock is released first).
  std::expected<Guard, Code> guard_operation(std::optional<boost::uuids::uuid> expected, bool required);

 private:
  mutable std::mutex mutex_;  // the scope lock
  bool tenant_loaded_ = false;
  std::optional<boost::uuids::uuid> tenant_;
  boost::uuids::uuid business_operation_scope_;
};

}  // namespace vir
