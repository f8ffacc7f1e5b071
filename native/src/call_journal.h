#pragma once

// The encrypted call journal. For now only the key state that the setup step registers.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret.h"

namespace vir {

class CallJournalKeyState {
 public:
  // No cached key, no session journal, not quarantined, operation lock free; touches no keychain item.
  explicit CallJournalKeyState(std::string_view keychain_service) : service_(keychain_service) {}

  CallJournalKeyState(const CallJournalKeyState&) = delete;
  CallJournalKeyState& operator=(const CallJournalKeyState&) = delete;

  const std::string& keychain_service() const { return service_; }

 private:
  const std::string service_;
  std::mutex operation_lock_;  // the journal operation lock
  std::mutex key_mutex_;
  std::optional<platform::SecretBytes> cached_key_;
  bool quarantined_ = false;
};

}  // namespace vir
