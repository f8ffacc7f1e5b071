#include "local_account_scope.h"

#include <boost/uuid/random_generator.hpp>

namespace vir {

LocalAccountScope::LocalAccountScope() : business_operation_scope_(boost::uuids::random_generator()()) {}

boost::uuids::uuid LocalAccountScope::business_operation_scope() const {
  std::lock_guard lock(mutex_);
  return business_operation_scope_;
}

std::expected<LocalAccountScope::Guard, Code> LocalAccountScope::guard_operation(
    std::optional<boost::uuids::uuid> expected, bool required) {
  Guard guard(mutex_);
  if (required && !expected) return std::unexpected(kBusinessConnectorAccountChanged);
  if (expected && *expected != business_operation_scope_) return std::unexpected(kBusinessConnectorAccountChanged);
  return guard;
}

bool LocalAccountScope::tenant_loaded() const {
  std::lock_guard lock(mutex_);
  return tenant_loaded_;
}

}  // namespace vir
