#include "shell/bootstrap.h"

#include "shell/application_internal.h"

namespace vir::shell {
namespace {

// The label is spliced in where __VIR_LABEL__ stands, as a JSON string literal.
constexpr std::string_view kBootstrap = R"js((() => {
  'use strict';
  if (window.top !== window || location.protocol !== 'vir:' || location.host !== 'localhost') return;
  if (Object.prototype.hasOwnProperty.call(window, '__VIR_SHELL__')) return;
  const label = __VIR_LABEL__;
  const handlers = new Map();
  let nextId = 1;

  const invoke = (command, args = {}) =>
    fetch('ipc://localhost/' + encodeURIComponent(command), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args === undefined ? {} : args),
    }).then(
      async (response) => {
        const text = await response.text();
        let value = null;
        if (text !== '') {
          try {
            value = JSON.parse(text);
          } catch {
            value = text;
          }
        }
        if (response.status === 200) return value;
        throw value;
      },
      () => {
        throw 'IPC_UNAVAILABLE';
      },
    );

  const listen = (event, handler) =>
    invoke('plugin:event|listen', { event }).then(() => {
      const id = nextId++;
      handlers.set(id, { event, handler });
      return id;
    });

  const unlisten = (id) => {
    handlers.delete(id);
  };

  const emit = (event, payload) => invoke('plugin:event|emit', { event, payload });
  const emitTo = (target, event, payload) => invoke('plugin:event|emit_to', { target, event, payload });

  const dispatch = (event, payloadJson) => {
    let payload = null;
    if (payloadJson !== null && payloadJson !== undefined) {
      try {
        payload = JSON.parse(payloadJson);
      } catch {
        return;
      }
    }
    for (const entry of [...handlers.values()]) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, payload });
      } catch (error) {
        setTimeout(() => {
          throw error;
        });
      }
    }
  };

  const shell = Object.freeze({
    inShell: true,
    label,
    invoke,
    listen,
    unlisten,
    emit,
    emitTo,
    __dispatch: dispatch,
  });
  Object.defineProperty(window, '__VIR_SHELL__', {
    value: shell,
    writable: false,
    enumerable: false,
    configurable: false,
  });

  // Links meant for a new window, or opened with Ctrl or Shift, go to the system opener (which
  // applies the window policy and the open-URL allow-list) instead of navigating.
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!anchor || !anchor.getAttribute('href')) return;
    if (anchor.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(anchor.href);
    } catch {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });
})();
)js";

}  // namespace

// The label is fixed in the text, so a script belongs to one window and has to be built again for
// the next.
std::string bootstrap_script(std::string_view label) {
  std::string script(kBootstrap);
  constexpr std::string_view placeholder = "__VIR_LABEL__";
  // json_string supplies the quotes and escapes, so the label main becomes const label = "main" in
  // the script. The placeholder occurs once in the template; if it were renamed there alone, find
  // would return npos and replace would throw std::out_of_range.
  script.replace(script.find(placeholder), placeholder.size(), json_string(label));
  return script;
}

}  // namespace vir::shell
