#pragma once

#include <string>
#include <string_view>

namespace vir::shell {

// The user script injected at document start into the app's own top-level pages: defines the frozen
// window.__VIR_SHELL__ bridge for the window labelled `label` and the link handling that hands
// external links to the opener.
std::string bootstrap_script(std::string_view label);

}  // namespace vir::shell
