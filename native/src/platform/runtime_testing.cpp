#include <glib.h>

#include "platform/runtime.h"

namespace vir::platform {
namespace {

gboolean keep_ticking(gpointer) { return G_SOURCE_CONTINUE; }

// A periodic source that wakes the loop, so a condition set by another thread is seen promptly.
class Tick {
 public:
  explicit Tick(GMainContext* context) : source_(g_timeout_source_new(5)) {
    g_source_set_callback(source_, keep_ticking, nullptr, nullptr);
    g_source_attach(source_, context);
  }
  ~Tick() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  Tick(const Tick&) = delete;
  Tick& operator=(const Tick&) = delete;

 private:
  GSource* source_;
};

}  // namespace

bool run_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  GMainContext* context = g_main_context_default();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Tick tick(context);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    g_main_context_iteration(context, TRUE);
  }
  return true;
}

}  // namespace vir::platform
