#include "ipc/ipc_dispatcher.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>

#include "platform/json.h"

namespace vir {

// The program's 45 commands and where each joins the table: a command is added by the component that
// serves it (its module's `add_*_commands(IpcDispatcher&)`, called from lib/commands.cpp) once that
// component is built, with its window rule beside it. Until then its name is unknown here and the shell
// refuses it like any other. tests/lib/command_windows_test.cpp holds every command's rule.
//
//   call_delivery           start_call_delivery, stop_call_delivery, ack_call_delivery,
//                           get_call_delivery_availability
//   telephony_dial          dial_telephony_number (async)
//   identity_session        refresh_identity_session (async), install_identity_refresh_token,
//                           clear_identity_refresh_token
//   installation_identity   get_or_create_installation_id
//   local_account_scope     get_business_operation_scope
//   phone_link_settings     open_phone_default_settings
//   call_journal            list_call_journal, count_call_journal, read_call_journal_entry,
//                           upsert_call_journal, delete_call_journal
//   call_journal_storage    get_call_journal_storage_preference, set_call_journal_storage_preference,
//                           open_system_vault_management
//   unknown_caller_contacts lookup_local_contact, upsert_local_contact, search_local_contacts,
//                           save_history_local_contact, get_unknown_caller_capture_preference,
//                           set_unknown_caller_capture_preference,
//                           get_unknown_caller_business_capture_preference,
//                           set_unknown_caller_business_capture_preference
//   contact_destination     get_contact_destination_preference, set_contact_destination_preference
//   popup_layout_store      load_popup_layout, save_popup_layout
//   popup_window_placement  save_popup_window_placement, restore_popup_window_placement (async)
//   business_connectors     business_connector_status (async), connect_business_connector (async),
//                           disconnect_business_connector, persist_business_connector_credential,
//                           hydrate_business_connector (async),
//                           execute_business_connector_operation (async),
//                           inspect_business_connector_file, import_business_connector_file,
//                           open_business_record
//   business_oauth          prepare_business_oauth, complete_business_oauth (async),
//                           prepare_business_oauth_refresh

namespace {

std::string json_string(std::string_view text) {
  // The refusal texts quote what the page sent; never let an odd byte break the answer itself.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string type_name(const nlohmann::json& value) { return value.type_name(); }

}  // namespace

std::expected<std::string, std::string> read_ipc_argument(nlohmann::json& value,
                                                          std::type_identity<std::string>) {
  if (!value.is_string()) return std::unexpected("expected a string, found " + type_name(value));
  return std::move(value.get_ref<std::string&>());
}

std::expected<platform::SecretString, std::string> read_ipc_argument(
    nlohmann::json& value, std::type_identity<platform::SecretString>) {
  if (!value.is_string()) return std::unexpected("expected a string, found " + type_name(value));
  return platform::SecretString(std::move(value.get_ref<std::string&>()));
}

std::expected<bool, std::string> read_ipc_argument(const nlohmann::json& value, std::type_identity<bool>) {
  if (!value.is_boolean()) return std::unexpected("expected a boolean, found " + type_name(value));
  return value.get<bool>();
}

std::expected<platform::Uuid, std::string> read_ipc_argument(const nlohmann::json& value,
                                                             std::type_identity<platform::Uuid>) {
  if (!value.is_string()) return std::unexpected("expected a UUID string, found " + type_name(value));
  const std::string& text = value.get_ref<const std::string&>();
  // Only the plain forms: 32 hex digits, with the four hyphens in place or none at all.
  bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::unexpected("invalid UUID text");
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    char c = text[i];
    bool ok = hyphen_place ? c == '-' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return std::unexpected("invalid UUID text");
  }
  auto parsed = platform::parse_uuid(text);
  if (!parsed) return std::unexpected("invalid UUID text");
  return *parsed;
}

nlohmann::ordered_json write_ipc_answer(const platform::Uuid& value) { return platform::format_uuid(value); }

WindowRule::WindowRule(std::initializer_list<std::string_view> windows, Code refusal)
    : windows_(windows.begin(), windows.end()), refusal_(refusal) {}

std::optional<Code> WindowRule::refusal_for(std::string_view label) const {
  if (std::ranges::find(windows_, label) != windows_.end()) return std::nullopt;
  return refusal_;
}

WindowRule main_window_only(Code refusal) { return WindowRule({shell::kMainWindowLabel}, refusal); }

namespace ipc_detail {

std::string missing_state_refusal(std::string_view command, std::string_view name) {
  return "state not managed for field `" + std::string(name) + "` on command `" + std::string(command) +
         "`; register it with the application";
}

std::string missing_argument_refusal(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: command " +
         std::string(command) + " missing required key " + std::string(key);
}

std::string unreadable_argument_refusal(std::string_view command, std::string_view key,
                                        std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string failed_command_refusal(std::string_view command) {
  return "command `" + std::string(command) + "` failed unexpectedly";
}

std::string foreign_caller_refusal(std::string_view command) {
  return "command `" + std::string(command) + "` was not called from a window of this application";
}

nlohmann::json* find_argument(nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto found = arguments.find(key);
  return found == arguments.end() ? nullptr : &*found;
}

void answer_success(const shell::IpcResponder& responder, const nlohmann::ordered_json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::ordered_json::exception& error) {
    answer_failure(responder, error.what());
    return;
  }
  responder.resolve(std::move(text));
}

void answer_failure(const shell::IpcResponder& responder, std::string_view text) {
  responder.reject(400, json_string(text));
}

bool refused_as_foreign(const IpcDispatcher::Call& call, const shell::IpcResponder& responder) {
  if (call.caller) return false;
  answer_failure(responder, foreign_caller_refusal(call.command));
  return true;
}

bool refused_by_window(const IpcDispatcher::Call& call, const WindowRule& windows,
                       const shell::IpcResponder& responder) {
  // A call of no window was refused before its parameters were built; none is admitted here either.
  if (!call.caller) return refused_as_foreign(call, responder);
  auto refusal = windows.refusal_for(call.caller->label());
  if (!refusal) return false;
  answer_failure(responder, refusal->text);
  return true;
}

}  // namespace ipc_detail

IpcDispatcher::IpcDispatcher(AsyncRunner async_runner) : async_runner_(std::move(async_runner)) {}

std::vector<std::string> IpcDispatcher::names() const {
  std::vector<std::string> names;
  names.reserve(commands_.size());
  for (const auto& [name, command] : commands_) names.push_back(name);
  return names;
}

const WindowRule* IpcDispatcher::window_rule(std::string_view name) const {
  auto found = commands_.find(name);
  return found == commands_.end() ? nullptr : &found->second.windows;
}

bool IpcDispatcher::dispatch(shell::Application& app, shell::IpcRequest& request,
                             const shell::IpcResponder& responder) {
  auto found = commands_.find(request.command);
  if (found == commands_.end()) return false;
  const Command& command = found->second;

  // A body that was sent must be one JSON object without a repeated key (which would keep only one of
  // its values unseen); anything else is unreadable, never a call without arguments or with a key
  // "missing" that the page did send.
  nlohmann::json arguments = nlohmann::json::object();
  if (!request.body_json.empty()) {
    auto parsed = platform::parse_json_padded(request.body_json, std::numeric_limits<std::size_t>::max());
    if (!parsed || !parsed->is_object()) {
      ipc_detail::answer_failure(responder,
                                 "the body of command `" + request.command + "` is unreadable: " +
                                     (parsed ? "not a JSON object" : "not JSON, or a key repeated"));
      return true;
    }
    arguments = std::move(*parsed);
  }
  Call call{app, std::move(request.command), std::move(arguments), app.get_window(request.caller_label)};

  // A command that throws has failed without a code of its own; it still gets its one answer.
  auto run_guarded = [](const Runner& run, Call& call, const shell::IpcResponder& responder) {
    // A task command takes the call over, so the name is kept for the refusal.
    const std::string command = call.command;
    try {
      run(call, responder);
    } catch (const std::exception&) {
      if (!responder.answered())
        ipc_detail::answer_failure(responder, ipc_detail::failed_command_refusal(command));
    }
  };

  if (command.mode == CommandMode::Sync) {
    run_guarded(command.run, call, responder);
    return true;
  }
  // The task owns the call, its handles and its reply for the command's whole run; nothing waits
  // for it or cancels it.
  async_runner_([run = command.run, call = std::move(call), responder, run_guarded]() mutable {
    run_guarded(run, call, responder);
  });
  return true;
}

shell::IpcHandler IpcDispatcher::handler() {
  return [this](shell::Application& app, shell::IpcRequest request, shell::IpcResponder responder) {
    if (dispatch(app, request, responder)) return;
    responder.reject(404, json_string("command " + request.command + " not found"));
  };
}

}  // namespace vir
