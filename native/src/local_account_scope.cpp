/*
 * Starts the scope with a random identifier and returns its fields by value, so callers hold
 * neither the lock nor a reference.
 */
#include "local_account_scope.h"

#include <boost/uuid/random_generator.hpp>

namespace vir {

LocalAccountScope::LocalAccountScope() : business_operation_scope_(boost::uuids::random_generator()()) {}

boost::uuids::uuid LocalAccountScope::business_operation_scope() const {
  std::lock_guard lock(mutex_);
  return business_operation_scope_;
}

bool LocalAccountScope::tenant_loaded() const {
  std::lock_guard lock(mutex_);
  return tenant_loaded_;
}

}  // namespace vir
