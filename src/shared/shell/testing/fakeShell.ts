import type { ShellEventHandler, VirShellBootstrap } from '../shellClient';

export type RecordedInvoke = { command: string; args: Record<string, unknown> };
export type CommandAnswer = (args: Record<string, unknown>) => unknown;

export type FakeShell = {
  readonly invocations: RecordedInvoke[];
  // Answers a command; a thrown value (or rejected promise) becomes the command's refusal.
  answer(command: string, handler: CommandAnswer): void;
  // Delivers an event as the native side would (`__dispatch`), to this window only.
  dispatch(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
  commands(): string[];
  uninstall(): void;
};

// An in-memory stand-in for the bootstrap global, following the bridge contract: listen and emit
// go through `invoke` like the real bootstrap, and an emitted event reaches the emitting window too.
export function installFakeShell(options: { label?: string; answers?: Record<string, CommandAnswer> } = {}): FakeShell {
  const label = options.label ?? 'main';
  const invocations: RecordedInvoke[] = [];
  const answers = new Map<string, CommandAnswer>(Object.entries(options.answers ?? {}));
  const listeners = new Map<number, { event: string; handler: ShellEventHandler }>();
  let nextId = 1;

  answers.set('plugin:event|listen', answers.get('plugin:event|listen') ?? (() => null));
  answers.set('plugin:event|unlisten', answers.get('plugin:event|unlisten') ?? (() => null));
  answers.set('plugin:event|emit', answers.get('plugin:event|emit') ?? (() => null));
  answers.set('plugin:event|emit_to', answers.get('plugin:event|emit_to') ?? (() => null));

  const deliver = (event: string, payload: unknown) => {
    for (const listener of [...listeners.values()]) {
      if (listener.event === event) listener.handler({ event, payload });
    }
  };

  const invoke = async (command: string, args: Record<string, unknown> = {}) => {
    invocations.push({ command, args });
    const handler = answers.get(command);
    if (!handler) throw `No answer for ${command}`;
    return await handler(args);
  };

  const shell: VirShellBootstrap & { __dispatch(event: string, payloadJson: string | null): void } = Object.freeze({
    inShell: true as const,
    label,
    invoke,
    async listen(event: string, handler: ShellEventHandler) {
      await invoke('plugin:event|listen', { event });
      const id = nextId++;
      listeners.set(id, { event, handler });
      return id;
    },
    unlisten(id: number) {
      listeners.delete(id);
    },
    async emit(event: string, payload?: unknown) {
      const answer = await invoke('plugin:event|emit', { event, payload });
      deliver(event, payload ?? null);
      return answer;
    },
    async emitTo(target: string, event: string, payload?: unknown) {
      const answer = await invoke('plugin:event|emit_to', { target, event, payload });
      if (target === label) deliver(event, payload ?? null);
      return answer;
    },
    __dispatch(event: string, payloadJson: string | null) {
      deliver(event, payloadJson === null ? null : JSON.parse(payloadJson));
    },
  });

  Object.defineProperty(window, '__VIR_SHELL__', { value: shell, configurable: true, writable: false });

  return {
    invocations,
    answer(command, handler) {
      answers.set(command, handler);
    },
    dispatch(event, payload) {
      shell.__dispatch(event, payload === undefined ? null : JSON.stringify(payload));
    },
    listenerCount(event) {
      return [...listeners.values()].filter((listener) => listener.event === event).length;
    },
    commands() {
      return invocations.map((call) => call.command);
    },
    uninstall() {
      delete (window as { __VIR_SHELL__?: unknown }).__VIR_SHELL__;
    },
  };
}
