// What both browser suites share: Chromium's flags on this machine, and the page-script bridge of a
// stand-in desktop shell. The bridge expects an `answers` object (command name → function of the
// arguments) in the surrounding script and defines `window.__VIR_SHELL__` as the shell's bootstrap does.

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
];

export const STAND_IN_SHELL_BRIDGE = `
    const listeners = new Map();
    let next = 1;
    const invoke = async (command, args = {}) => {
      const answer = answers[command];
      if (!answer) throw 'Unknown command ' + command;
      return answer(args);
    };
    Object.defineProperty(window, '__VIR_SHELL__', {
      value: Object.freeze({
        inShell: true,
        label: 'main',
        invoke,
        async listen(event, handler) { await invoke('plugin:event|listen', { event }); const id = next++; listeners.set(id, { event, handler }); return id; },
        unlisten(id) { listeners.delete(id); },
        emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
        emitTo: (target, event, payload) => invoke('plugin:event|emit_to', { target, event, payload }),
        __dispatch(event, payloadJson) {
          for (const l of listeners.values()) if (l.event === event) l.handler({ event, payload: payloadJson === null ? null : JSON.parse(payloadJson) });
        },
      }),
      writable: false,
      configurable: false,
    });
`;
