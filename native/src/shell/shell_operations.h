#pragma once

#include "shell/application_internal.h"

namespace vir::shell {

// Runs one "plugin:<name>|<op>" call that the access authority let through and answers it once.
void run_shell_operation(Application::Internal& internal, const IpcRequest& request,
                         const IpcResponder& responder);

}  // namespace vir::shell
