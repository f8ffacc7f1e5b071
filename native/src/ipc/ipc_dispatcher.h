#pragma once

// The IPC command dispatcher: the program's own commands by name, each with the windows that may call
// it and its parameters in the order it declares them (application handle, calling window, registered
// states, JSON arguments), run on the main thread (synchronous) or as a task on the async run time
// (asynchronous), and answered exactly once. A body that is no JSON object, a call from content that is
// no window of ours, and then the first parameter that cannot be built, are refused with free text; a
// window the command does not answer then gets the command's refusal code; only then does the command
// run. A command's failure is its code as a JSON string.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ipc/code.h"
#include "platform/codec.h"
#include "platform/runtime.h"
#include "shell/application.h"

namespace vir {

// ---------------------------------------------------------------------------------------------------
// The windows that may call a command.

// The labels of the windows a command answers, and the code every other window is refused with.
class WindowRule {
 public:
  WindowRule(std::initializer_list<std::string_view> windows, Code refusal);

  // None when the window of this label may call; otherwise the code it is refused with.
  std::optional<Code> refusal_for(std::string_view label) const;

 private:
  std::vector<std::string> windows_;
  Code refusal_;
};

// The rule of a command that only the main window may call.
WindowRule main_window_only(Code refusal);

// ---------------------------------------------------------------------------------------------------
// Parameters a command declares.

// The application handle; always built.
struct AppParameter {};
// The calling window, for a command that needs more of it than its window rule.
struct CallerParameter {};
// A registered state found by type; `name` appears only in the refusal when none is registered.
template <typename T>
struct StateParameter {
  std::string_view name;
};
// A JSON argument under its camelCase key; required.
template <typename T>
struct Argument {
  std::string_view key;
};
// A JSON argument that may be absent or null (none).
template <typename T>
struct OptionalArgument {
  std::string_view key;
};

inline constexpr AppParameter app_parameter{};
inline constexpr CallerParameter caller_parameter{};
template <typename T>
constexpr StateParameter<T> state_parameter(std::string_view name) {
  return {name};
}
template <typename T>
constexpr Argument<T> argument(std::string_view key) {
  return {key};
}
template <typename T>
constexpr OptionalArgument<T> optional_argument(std::string_view key) {
  return {key};
}

// ---------------------------------------------------------------------------------------------------
// Reading arguments. A record or enumeration brings its own reader as an overload of
// `read_ipc_argument(const nlohmann::json&, std::type_identity<T>)` in its namespace; the refusal
// text is the reader's reason.

// Moves the text out of the arguments: a file's text can be megabytes.
std::expected<std::string, std::string> read_ipc_argument(nlohmann::json& value,
                                                          std::type_identity<std::string>);
// The same into memory that is wiped when dropped, for a secret: also when the call is refused before
// the command runs.
std::expected<platform::SecretString, std::string> read_ipc_argument(
    nlohmann::json& value, std::type_identity<platform::SecretString>);
std::expected<bool, std::string> read_ipc_argument(const nlohmann::json& value, std::type_identity<bool>);
// A JSON string holding a UUID, hyphenated or not, in either letter case.
std::expected<platform::Uuid, std::string> read_ipc_argument(const nlohmann::json& value,
                                                             std::type_identity<platform::Uuid>);

// ---------------------------------------------------------------------------------------------------
// Writing answers. Answers keep their keys in the order they were written, which is the order the
// web contracts list them. A record brings `to_json(nlohmann::ordered_json&, const T&)` (nlohmann's
// convention) or an overload of `write_ipc_answer(const T&)` in its namespace.

nlohmann::ordered_json write_ipc_answer(const platform::Uuid& value);  // hyphenated lower case
template <typename T>
nlohmann::ordered_json write_ipc_answer(const std::optional<T>& value);
template <typename T>
nlohmann::ordered_json write_ipc_answer(const std::vector<T>& value);
template <typename T>
nlohmann::ordered_json write_ipc_answer(const T& value) {
  return nlohmann::ordered_json(value);
}
template <typename T>
nlohmann::ordered_json write_ipc_answer(const std::optional<T>& value) {
  return value ? write_ipc_answer(*value) : nlohmann::ordered_json(nullptr);
}
template <typename T>
nlohmann::ordered_json write_ipc_answer(const std::vector<T>& value) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const T& item : value) array.push_back(write_ipc_answer(item));
  return array;
}

// ---------------------------------------------------------------------------------------------------

enum class CommandMode { Sync, Async };

class IpcDispatcher {
 public:
  // Runs a job on the async run time; the job is detached and may run concurrently with others.
  using AsyncRunner = std::function<void(std::function<void()>)>;

  // One call as the command's parameters are built from it.
  struct Call {
    shell::Application& app;
    std::string command;
    nlohmann::json arguments;             // always an object: any other body is refused as unreadable
    std::optional<shell::Window> caller;  // none: the calling content is no window of ours
  };

  explicit IpcDispatcher(AsyncRunner async_runner);

  // Adds a command that the windows of `windows` may call. `handler` takes the built parameters in the
  // declared order (`shell::Application&`, `const shell::Window&`, `T&` for a state, `T` for an argument,
  // `std::optional<T>` for an optional one) and returns `CommandResult<R>`, or
  // `platform::Task<CommandResult<R>>`: such a command runs as a task on the registered
  // platform::Runtime, so that its waits are timer waits that hold no thread, and is answered when the
  // task ends. A refused window's call ends before the handler is called, so no task is made for it.
  template <typename Handler, typename... Parameters>
  void add(std::string_view name, CommandMode mode, WindowRule windows, Handler handler,
           Parameters... parameters);

  bool contains(std::string_view name) const { return commands_.contains(name); }
  // The commands' names, in alphabetical order.
  std::vector<std::string> names() const;
  // A command's window rule; nullptr when the name is none of the commands.
  const WindowRule* window_rule(std::string_view name) const;

  // False when the name is none of the commands: the call is left alone. Otherwise the call is taken
  // over: a synchronous command is answered before this returns, an asynchronous one by its task.
  // Main thread.
  bool dispatch(shell::Application& app, shell::IpcRequest& request, const shell::IpcResponder& responder);

  // The hook the shell calls for every call that is no shell operation; an unknown name is refused
  // with free text naming the command.
  shell::IpcHandler handler();

 private:
  using Runner = std::function<void(Call&, const shell::IpcResponder&)>;
  struct Command {
    CommandMode mode;
    WindowRule windows;
    Runner run;
  };

  AsyncRunner async_runner_;
  std::map<std::string, Command, std::less<>> commands_;
};

// ---------------------------------------------------------------------------------------------------
// Implementation of the command templates.

namespace ipc_detail {

std::string missing_state_refusal(std::string_view command, std::string_view name);
std::string missing_argument_refusal(std::string_view command, std::string_view key);
std::string unreadable_argument_refusal(std::string_view command, std::string_view key,
                                        std::string_view reason);
std::string foreign_caller_refusal(std::string_view command);
nlohmann::json* find_argument(nlohmann::json& arguments, std::string_view key);
// Writes the answer once: the value as JSON, or the writer's message as a failure.
void answer_success(const shell::IpcResponder& responder, const nlohmann::ordered_json& value);
void answer_failure(const shell::IpcResponder& responder, std::string_view text);

template <typename P>
struct Built;

template <>
struct Built<AppParameter> {
  using type = std::reference_wrapper<shell::Application>;
  static std::expected<type, std::string> build(IpcDispatcher::Call& call, const AppParameter&) {
    return std::ref(call.app);
  }
};

template <>
struct Built<CallerParameter> {
  using type = std::reference_wrapper<const shell::Window>;
  static std::expected<type, std::string> build(IpcDispatcher::Call& call, const CallerParameter&) {
    // The window rule refused a call of no window before any parameter was built.
    if (!call.caller) return std::unexpected(foreign_caller_refusal(call.command));
    return std::cref(*call.caller);
  }
};

template <typename T>
struct Built<StateParameter<T>> {
  using type = std::reference_wrapper<T>;
  static std::expected<type, std::string> build(IpcDispatcher::Call& call,
                                                const StateParameter<T>& parameter) {
    T* state = call.app.try_state<T>();
    if (state == nullptr) return std::unexpected(missing_state_refusal(call.command, parameter.name));
    return std::ref(*state);
  }
};

template <typename T>
struct Built<Argument<T>> {
  using type = T;
  static std::expected<type, std::string> build(IpcDispatcher::Call& call, const Argument<T>& parameter) {
    nlohmann::json* value = find_argument(call.arguments, parameter.key);
    if (value == nullptr) return std::unexpected(missing_argument_refusal(call.command, parameter.key));
    auto read = read_ipc_argument(*value, std::type_identity<T>{});
    if (!read) return std::unexpected(unreadable_argument_refusal(call.command, parameter.key, read.error()));
    return std::move(*read);
  }
};

template <typename T>
struct Built<OptionalArgument<T>> {
  using type = std::optional<T>;
  static std::expected<type, std::string> build(IpcDispatcher::Call& call,
                                                const OptionalArgument<T>& parameter) {
    nlohmann::json* value = find_argument(call.arguments, parameter.key);
    if (value == nullptr || value->is_null()) return type{};
    auto read = read_ipc_argument(*value, std::type_identity<T>{});
    if (!read) return std::unexpected(unreadable_argument_refusal(call.command, parameter.key, read.error()));
    return type(std::move(*read));
  }
};

template <typename V>
struct IsReference : std::false_type {};
template <typename T>
struct IsReference<std::reference_wrapper<T>> : std::true_type {};

// A state or handle as the reference it wraps; an argument moved into the command.
template <typename V>
decltype(auto) unwrap(V& value) {
  if constexpr (IsReference<V>::value)
    return value.get();
  else
    return std::move(value);
}

// Builds the parameters one by one in order; the first failure ends the building.
template <typename... Parameters>
std::expected<std::tuple<typename Built<Parameters>::type...>, std::string> build_parameters(
    IpcDispatcher::Call& call, const std::tuple<Parameters...>& parameters) {
  std::tuple<std::optional<typename Built<Parameters>::type>...> slots;
  std::optional<std::string> refusal;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    // (A command that declares no parameter has nothing to build.)
    (void)(([&] {
             auto built = Built<Parameters>::build(call, std::get<I>(parameters));
             if (built)
               std::get<I>(slots).emplace(std::move(*built));
             else
               refusal = std::move(built.error());
             return !refusal;
           }()) &&
           ...);
  }(std::index_sequence_for<Parameters...>{});
  if (refusal) return std::unexpected(std::move(*refusal));
  return std::apply(
      [](auto&... slot) { return std::tuple<typename Built<Parameters>::type...>(std::move(*slot)...); },
      slots);
}

template <typename T>
struct IsTask : std::false_type {};
template <typename T>
struct IsTask<platform::Task<T>> : std::true_type {};

std::string failed_command_refusal(std::string_view command);

// Refuses a call from content that is no window of ours, before its parameters are built; true when
// answered.
bool refused_as_foreign(const IpcDispatcher::Call& call, const shell::IpcResponder& responder);
// Refuses a window the rule does not admit, once the parameters are built; true when answered.
bool refused_by_window(const IpcDispatcher::Call& call, const WindowRule& windows,
                       const shell::IpcResponder& responder);

template <typename Result>
void answer_result(const shell::IpcResponder& responder, Result&& result) {
  if (!result) {
    answer_failure(responder, result.error().text);
    return;
  }
  using Value = typename std::remove_cvref_t<Result>::value_type;
  if constexpr (std::is_void_v<Value>) {
    answer_success(responder, nlohmann::ordered_json(nullptr));
  } else if constexpr (std::is_same_v<Value, JsonText>) {
    responder.resolve(std::move(result->text));
  } else {
    std::optional<nlohmann::ordered_json> written;
    try {
      written = write_ipc_answer(*result);
    } catch (const nlohmann::ordered_json::exception& error) {
      answer_failure(responder, error.what());
      return;
    }
    answer_success(responder, *written);
  }
}

}  // namespace ipc_detail

template <typename Handler, typename... Parameters>
void IpcDispatcher::add(std::string_view name, CommandMode mode, WindowRule windows, Handler handler,
                        Parameters... parameters) {
  using Values = std::tuple<typename ipc_detail::Built<Parameters>::type...>;
  using Result = std::invoke_result_t<const Handler&,
                                      decltype(ipc_detail::unwrap(
                                          std::declval<typename ipc_detail::Built<Parameters>::type&>()))...>;
  Runner run = [windows, handler = std::move(handler), parameters = std::make_tuple(parameters...)](
                   Call& call, const shell::IpcResponder& responder) {
    if constexpr (ipc_detail::IsTask<Result>::value) {
      // The task owns the call and the parameters built from it (the calling window among them) for its
      // whole run.
      struct Held {
        Call call;
        std::optional<Values> values;
      };
      auto* runtime = call.app.try_state<platform::Runtime>();
      if (runtime == nullptr) {
        ipc_detail::answer_failure(responder, ipc_detail::missing_state_refusal(call.command, "runtime"));
        return;
      }
      if (ipc_detail::refused_as_foreign(call, responder)) return;
      auto held = std::make_shared<Held>(Held{std::move(call), std::nullopt});
      auto built = ipc_detail::build_parameters(held->call, parameters);
      if (!built) {
        ipc_detail::answer_failure(responder, built.error());
        return;
      }
      if (ipc_detail::refused_by_window(held->call, windows, responder)) return;
      held->values.emplace(std::move(*built));
      Result task =
          std::apply([&](auto&... value) { return handler(ipc_detail::unwrap(value)...); }, *held->values);
      runtime->spawn(
          [](std::shared_ptr<Held> held, Result task, shell::IpcResponder responder) -> platform::Task<void> {
            try {
              auto result = co_await std::move(task);
              ipc_detail::answer_result(responder, std::move(result));
            } catch (const std::exception&) {
              ipc_detail::answer_failure(responder, ipc_detail::failed_command_refusal(held->call.command));
            }
          }(held, std::move(task), responder));
    } else {
      if (ipc_detail::refused_as_foreign(call, responder)) return;
      auto built = ipc_detail::build_parameters(call, parameters);
      if (!built) {
        ipc_detail::answer_failure(responder, built.error());
        return;
      }
      if (ipc_detail::refused_by_window(call, windows, responder)) return;
      ipc_detail::answer_result(
          responder,
          std::apply([&](auto&... value) { return handler(ipc_detail::unwrap(value)...); }, *built));
    }
  };
  commands_.insert_or_assign(std::string(name), Command{mode, std::move(windows), std::move(run)});
}

}  // namespace vir
