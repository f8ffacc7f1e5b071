// Preloaded into the program by a tray test: the tray indicator's first session-bus request is answered
// 1.5 s late, so the indicator sees the status-notifier watcher's name before it has its connection —
// the order a loaded machine sometimes gives it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <string.h>

typedef struct {
  GAsyncReadyCallback callback;
  gpointer data;
  GObject* source;
  GAsyncResult* result;
} Held;

static gboolean answer(gpointer pointer) {
  Held* held = pointer;
  held->callback(held->source, held->result, held->data);
  g_object_unref(held->result);
  g_free(held);
  return G_SOURCE_REMOVE;
}

static void hold(GObject* source, GAsyncResult* result, gpointer pointer) {
  Held* held = pointer;
  held->source = source;
  held->result = g_object_ref(result);
  g_timeout_add(1500, answer, held);
}

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  static void (*real)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static int delayed;
  if (real == NULL)
    real = (void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer))dlsym(RTLD_NEXT, "g_bus_get");
  Dl_info caller;
  if (!delayed && dladdr(__builtin_return_address(0), &caller) && caller.dli_fname != NULL &&
      strstr(caller.dli_fname, "appindicator") != NULL) {
    delayed = 1;
    Held* held = g_new0(Held, 1);
    held->callback = callback;
    held->data = data;
    real(type, cancellable, hold, held);
    return;
  }
  real(type, cancellable, callback, data);
}
