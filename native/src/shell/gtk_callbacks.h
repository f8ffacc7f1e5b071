#pragma once

// What the GTK files' signal handlers share: data a connection owns, and WebKit's URIs as text.

#include <glib-object.h>

#include <string_view>
#include <utility>

namespace vir::shell {

// Connects the handler with its own copy of `data`, freed when the handler is disconnected or its
// object finalised. Handlers get a label or an id this way, never a pointer into a table that changes.
template <typename Data>
void connect_with_data(gpointer object, const char* signal, GCallback handler, Data data) {
  g_signal_connect_data(
      object, signal, handler, new Data(std::move(data)),
      [](gpointer owned, GClosure*) { delete static_cast<Data*>(owned); }, GConnectFlags{});
}

// A view or request without a URI has the empty text.
inline std::string_view uri_text(const char* uri) {
  return uri != nullptr ? std::string_view(uri) : std::string_view();
}

}  // namespace vir::shell
