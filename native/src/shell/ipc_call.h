#pragma once

// One IPC call of a page as the program's handler sees it: the request, the responder that answers it
// exactly once, and the authority that decides which window may call which shell operation.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vir::shell {

class Application;

struct IpcRequest {
  std::string command{};  // as the page named it, percent-decoded
  std::string body_json;  // the arguments object as JSON text ("{}" when the page sent none)
  std::string caller_label{};
};

// Answers one call exactly once. Copies share the call: the first resolve/reject wins, later ones are
// ignored. Callable from any thread (the answer is posted to the main thread). When the last copy goes
// away unanswered, the call is rejected with status 500 and "IPC call was dropped without an answer".
class IpcResponder {
 public:
  struct Call;
  explicit IpcResponder(std::shared_ptr<Call> call) : call_(std::move(call)) {}

  // Status 200 with the JSON value.
  void resolve(std::string json_text) const;
  // Any other status with the failure as JSON (a command's code is a JSON string).
  void reject(int status, std::string json_text) const;
  bool answered() const;

 private:
  std::shared_ptr<Call> call_;
};

using IpcHandler = std::function<void(Application&, IpcRequest, IpcResponder)>;

// Decides which window may call which shell operation ("plugin:<name>|<op>"). Supplied by context.
class AccessAuthority {
 public:
  virtual ~AccessAuthority() = default;
  // nullopt: allowed. Otherwise the refusal text the page receives (status 403).
  virtual std::optional<std::string> check(std::string_view caller_label,
                                           std::string_view operation_key) const = 0;
};

}  // namespace vir::shell
