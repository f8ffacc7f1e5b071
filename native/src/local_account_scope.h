#pragma once

// The local account scope: the tenant the local data belongs to and the business operation scope that
// changes with every account change. For now only what start-up registers.

#include <boost/uuid/uuid.hpp>
#include <mutex>
#include <optional>

namespace vir {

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

 private:
  mutable std::mutex mutex_;  // the scope lock
  bool tenant_loaded_ = false;
  std::optional<boost::uuids::uuid> tenant_;
  boost::uuids::uuid business_operation_scope_;
};

}  // namespace vir
