#pragma once

// An in-memory keychain that can hold one call at its racy point, so a test can run something else
// (an account purge) exactly there: a held read has fetched the item and waits before it answers; a
// held add, replace or remove waits before it touches the contents.

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/keychain.h"

namespace vir::test {

class HoldingKeychain : public platform::Keychain {
 public:
  // The next call of `operation` stops at its racy point until release().
  void hold(platform::KeychainOperation operation) {
    std::lock_guard lock(mutex_);
    held_ = operation;
    reached_ = false;
    released_ = false;
  }
  // Waits until the held call has reached its point.
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::expected<platform::SecretBytes, platform::KeychainError> read(std::string_view service,
                                                                     std::string_view account) override {
    auto answer = inner.read(service, account);
    pause(platform::KeychainOperation::Read);
    return answer;
  }
  std::expected<void, platform::KeychainError> add(std::string_view service, std::string_view account,
                                                   const platform::SecretBytes& secret) override {
    pause(platform::KeychainOperation::Add);
    return inner.add(service, account, secret);
  }
  std::expected<void, platform::KeychainError> replace(std::string_view service, std::string_view account,
                                                       const platform::SecretBytes& secret) override {
    pause(platform::KeychainOperation::Replace);
    return inner.replace(service, account, secret);
  }
  std::expected<void, platform::KeychainError> remove(std::string_view service,
                                                      std::string_view account) override {
    pause(platform::KeychainOperation::Remove);
    return inner.remove(service, account);
  }

  platform::InMemoryKeychain inner;

 private:
  void pause(platform::KeychainOperation operation) {
    std::unique_lock lock(mutex_);
    if (held_ != operation) return;
    held_.reset();
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<platform::KeychainOperation> held_;
  bool reached_ = false;
  bool released_ = false;
};

}  // namespace vir::test
