/*
 * Brings the program up in a fixed order and then hands the thread to the event loop. The runtime,
 * dispatcher and early states come first, then the hooks, then the application context, whose
 * values shape the shell configuration, and last the shell itself. Failures before the loop print
 * one message and give a nonzero status.
 */
#include "lib/run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "context/application_context.h"
#include "context/embedded_assets.h"
#include "ipc/ipc_dispatcher.h"
#include "lib/commands.h"
#include "lib/context_thread.h"
#include "lib/startup.h"
#include "platform/runtime.h"
#include "shell/application.h"
#include "shell/start_marks.h"

#if VIR_TEST_FLAVOUR
#include "delivery/call_delivery.h"
#include "lib/test_seams.h"
#endif

namespace vir {
namespace {

// Used only when the build itself fails; a context thread that could not be created ends with
// status 1, like the other startup failures.
constexpr int kContextFailureStatus = 101;
constexpr int kStartupFailureStatus = 1;

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return kStartupFailureStatus;
}

}  // namespace

int run(int argc, char** argv) {
  shell::start_mark("main");
#if VIR_TEST_FLAVOUR
  apply_http_test_overrides_from_environment();
#endif
  // The async run time lives for the whole process and is a registered state, so components that
  // run tasks (the relay connection) reach the same run time as the commands.
  auto runtime = make_program_runtime();
  auto dispatcher = std::make_shared<IpcDispatcher>(blocking_runner(runtime));
  add_program_commands(*dispatcher, *runtime);

  shell::ApplicationBuilder builder;
  if (auto registered = register_startup_states(builder); !registered)
    return fail(registered.error().message);
  // The builder shares ownership with the runner inside the dispatcher, so both hold the same
  // runtime object.
  if (auto registered = builder.manage_shared(runtime); !registered) return fail(registered.error().message);
  // The hooks are installed before the context exists, so they hold this slot, which is filled
  // once the build has succeeded and before the shell is built.
  auto context_slot = std::make_shared<ContextSlot>();
  install_hooks(builder, context_slot, dispatcher);

  EmbeddedAssetTable assets = compiled_embedded_asset_table();
  auto context = build_context_on_thread([assets]() -> std::expected<ApplicationContext, std::string> {
#if VIR_TEST_FLAVOUR
    if (auto failure = application_context_failure_from_environment()) return std::unexpected(*failure);
#endif
    return build_application_context(assets);
  });
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().message.c_str());
    std::fflush(stderr);
    // Leaves at once, without destructors or exit handlers, hence the explicit flush before it.
    if (context.error().kind == ContextThreadFailure::Kind::BuildFailed) std::_Exit(kContextFailureStatus);
    return kStartupFailureStatus;
  }
  context_slot->context = *context;
  shell::start_mark("context-built");

  ShellOverrides overrides;
#if VIR_TEST_FLAVOUR
  overrides = shell_overrides_from_environment();
#endif
  std::vector<std::string> arguments(argv, argv + argc);
  shell::ApplicationConfig config = shell_configuration(*context, std::move(arguments), overrides);
#if VIR_TEST_FLAVOUR
  if (auto opener = url_opener_program_from_environment()) config.plugins.opener.program = std::move(*opener);
#endif
  auto app = builder.build(std::move(config));
  if (!app) return fail("failed to build the Vir-Evazove desktop shell: " + app.error().message);
#if VIR_TEST_FLAVOUR
  if (auto limit = relay_idle_limit_from_environment())
    (*app)->state<CallDeliveryState>().set_idle_limit(*limit);
#endif
  int status = (*app)->run(&handle_run_event);
  // Nothing is written at exit, and asynchronous commands still running are not waited for.
  std::fflush(nullptr);
  // _Exit runs no destructors, so the runtime's threads are not joined here, and it need not write
  // out buffered streams, which is why everything is flushed first. run() therefore returns only
  // for failures before the loop.
  std::_Exit(status);
}

}  // namespace vir
