import { installFakeShell, type FakeShell } from './testing/fakeShell';
import {
  currentWindowLabel,
  emit,
  emitTo,
  invoke,
  isInsideDesktopShell,
  listen,
  ShellCommandError,
  SHELL_UNAVAILABLE,
} from './shellClient';
import { windowOperations } from './windowOperations';

describe('shell client outside the shell', () => {
  it('says so and refuses every call without touching anything', async () => {
    expect(isInsideDesktopShell()).toBe(false);
    expect(currentWindowLabel()).toBeNull();
    await expect(invoke('count_call_journal')).rejects.toMatchObject({ code: SHELL_UNAVAILABLE });
    await expect(listen('rir://relay/status', () => undefined)).rejects.toBeInstanceOf(ShellCommandError);
  });
});

describe('shell client over the bootstrap global', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell({ label: 'call-popup' });
  });
  afterEach(() => shell.uninstall());

  it('reports the window label and passes command and arguments through', async () => {
    shell.answer('get_or_create_installation_id', () => 'install-1');
    shell.answer('plugin:window|set_size', () => null);
    shell.answer('plugin:window|show', () => null);
    expect(isInsideDesktopShell()).toBe(true);
    expect(currentWindowLabel()).toBe('call-popup');
    await expect(invoke('get_or_create_installation_id')).resolves.toBe('install-1');
    await windowOperations.setSize({ width: 300, height: 240 }, 'call-popup');
    await windowOperations.show();
    expect(shell.invocations.slice(-2)).toEqual([
      { command: 'plugin:window|set_size', args: { label: 'call-popup', width: 300, height: 240 } },
      { command: 'plugin:window|show', args: {} },
    ]);
  });

  it.each([
    ['a command code', 'RELAY_CALLER_FORBIDDEN', 'RELAY_CALLER_FORBIDDEN'],
    ['the network failure', 'IPC_UNAVAILABLE', 'IPC_UNAVAILABLE'],
    ['free text of the bridge', 'Command plugin:window|show not allowed by ACL', null],
    ['a non-text answer', { message: 'x' }, null],
  ])('turns %s into a command error', async (_case, refusal, code) => {
    shell.answer('start_call_delivery', () => {
      throw refusal;
    });
    const failure = await invoke('start_call_delivery').catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(ShellCommandError);
    expect(failure).toMatchObject({ command: 'start_call_delivery', code });
  });

  it('checks access before a listener is registered, and removes it once', async () => {
    const received: unknown[] = [];
    const stop = await listen<{ status: string }>('rir://relay/status', (payload) => received.push(payload));
    expect(shell.invocations.at(-1)).toEqual({ command: 'plugin:event|listen', args: { event: 'rir://relay/status' } });
    shell.dispatch('rir://relay/status', { status: 'connected' });
    shell.dispatch('rir://relay/message', 'ignored');
    stop();
    stop();
    shell.dispatch('rir://relay/status', { status: 'disconnected' });
    expect(received).toEqual([{ status: 'connected' }]);
    expect(shell.listenerCount('rir://relay/status')).toBe(0);
  });

  it('refuses a listener the shell does not admit', async () => {
    shell.answer('plugin:event|listen', () => {
      throw 'Command plugin:event|listen not allowed by ACL';
    });
    await expect(listen('rir://relay/status', () => undefined)).rejects.toMatchObject({ code: null });
    expect(shell.listenerCount('rir://relay/status')).toBe(0);
  });

  it('emits to every window, itself included, and to one target', async () => {
    const received: unknown[] = [];
    await listen('rir://call-popup/ready', (payload) => received.push(payload));
    await emit('rir://call-popup/ready', { id: 1 });
    await emitTo('main', 'rir://call-popup/ready', { id: 2 });
    await emitTo('call-popup', 'rir://call-popup/ready', { id: 3 });
    expect(shell.invocations.filter((call) => call.command.startsWith('plugin:event|emit'))).toEqual([
      { command: 'plugin:event|emit', args: { event: 'rir://call-popup/ready', payload: { id: 1 } } },
      { command: 'plugin:event|emit_to', args: { target: 'main', event: 'rir://call-popup/ready', payload: { id: 2 } } },
      { command: 'plugin:event|emit_to', args: { target: 'call-popup', event: 'rir://call-popup/ready', payload: { id: 3 } } },
    ]);
    expect(received).toEqual([{ id: 1 }, { id: 3 }]);
  });
});
