import { defaultPopupLayout, type PopupLayout } from '@rir-cti/popup-sdk/layout';
import { ShellCommandError } from '../../../shared/shell/shellClient';
import { installFakeShell, type FakeShell } from '../../../shared/shell/testing/fakeShell';
import {
  POPUP_PREVIEW_LAYOUT_EVENT,
  PopupPreviewWindow,
  PopupPreviewWindowError,
  PopupPreviewWindowUnavailableError,
  previewDiagnosticCode,
  type PopupPreviewCallbacks,
} from './popupPreviewWindow';

const LABEL = 'popup-preview';

describe('diagnostic code of a preview failure', () => {
  it.each([
    ['POPUP_PLACEMENT_READ_FAILED', 'POPUP_PLACEMENT_READ_FAILED'],
    ['  POPUP_PLACEMENT_WINDOW_MISSING ', 'POPUP_PLACEMENT_WINDOW_MISSING'],
    [new ShellCommandError('restore_popup_window_placement', 'POPUP_DEFAULT_PLACEMENT_INVALID'), 'POPUP_DEFAULT_PLACEMENT_INVALID'],
    ['POPUP_LAYOUT_INVALID', null],
    ['Command plugin:window|set_size not allowed by ACL', 'PERMISSION_DENIED'],
    ['command window|show NOT ALLOWED BY ACL', 'PERMISSION_DENIED'],
    ['Command show not allowed by ACL', 'PERMISSION_DENIED'],
    ['window.set_size not allowed. Permissions associated with this command: core:window:allow-set-size, core:window:default', 'PERMISSION_DENIED'],
    ['Command plugin:window|set_size not allowed by ACL, retry', null],
    [new Error('WebKit failed with 0x8007000e while creating the view'), '0x8007000E'],
    ['error 0xdeadbeef', '0xDEADBEEF'],
    ['error 0x8007000e12', null],
    ['error x0x8007000e', null],
    ['error 0x8007000', null],
    [new ShellCommandError('plugin:window|show', null), null],
    ['   ', null],
    [{ message: 'POPUP_PLACEMENT_READ_FAILED' }, null],
    [undefined, null],
  ])('%s → %s', (error, code) => {
    expect(previewDiagnosticCode(error)).toBe(code);
  });
});

type Harness = {
  shell: FakeShell;
  port: PopupPreviewWindow;
  callbacks: PopupPreviewCallbacks & { [K in keyof PopupPreviewCallbacks]: ReturnType<typeof vi.fn<PopupPreviewCallbacks[K]>> };
  windows: Set<string>;
  placementSaves: () => number;
};

function harness(options: { existing?: boolean; inner?: { width: number; height: number }; scale?: number } = {}): Harness {
  const windows = new Set<string>(['main', ...(options.existing ? [LABEL] : [])]);
  const inner = options.inner ?? { width: 400, height: 430 };
  const shell = installFakeShell({
    answers: {
      'plugin:window|get_all_windows': () => [...windows],
      'plugin:webview|create_webview_window': (args) => {
        windows.add(String(args.label));
        return null;
      },
      'plugin:window|show': () => null,
      'plugin:window|set_focus': () => null,
      'plugin:window|set_size': () => null,
      'plugin:window|close': (args) => {
        windows.delete(String(args.label));
        return null;
      },
      'plugin:window|inner_size': () => inner,
      'plugin:window|scale_factor': () => options.scale ?? 1,
      restore_popup_window_placement: () => true,
      save_popup_window_placement: () => null,
    },
  });
  const callbacks = {
    onClosed: vi.fn<PopupPreviewCallbacks['onClosed']>(),
    onSizeChanged: vi.fn<PopupPreviewCallbacks['onSizeChanged']>(),
    onWindowStateFailed: vi.fn<PopupPreviewCallbacks['onWindowStateFailed']>(),
  };
  return {
    shell,
    port: new PopupPreviewWindow(),
    callbacks,
    windows,
    placementSaves: () => shell.commands().filter((command) => command === 'save_popup_window_placement').length,
  };
}

const layout = (widthPx = 400, heightPx = 430): PopupLayout => ({ ...defaultPopupLayout, widthPx, heightPx });
const moved = (h: Harness) => h.shell.dispatch('vir://window/moved', { label: LABEL, x: 10, y: 20 });
const resized = (h: Harness) => h.shell.dispatch('vir://window/resized', { label: LABEL, width: 1, height: 1 });

describe('preview window port', () => {
  let h: Harness;
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    h?.shell.uninstall();
    vi.useRealTimers();
  });

  it('creates a hidden window, restores its position without a default, then publishes, shows and focuses it', async () => {
    h = harness();
    await h.port.open(layout(500, 600), h.callbacks);
    const windowCommands = h.shell.invocations.filter((call) => !call.command.startsWith('plugin:event|listen'));
    expect(windowCommands.map((call) => call.command)).toEqual([
      'plugin:window|get_all_windows',
      'plugin:webview|create_webview_window',
      'restore_popup_window_placement',
      'plugin:window|set_size',
      'plugin:event|emit_to',
      'plugin:window|show',
      'plugin:window|set_focus',
    ]);
    expect(windowCommands[1]?.args).toEqual({
      label: LABEL,
      url: '/popup-preview',
      title: 'Popup-Vorschau',
      width: 500,
      height: 600,
      minWidth: 300,
      minHeight: 240,
      maxWidth: 720,
      maxHeight: 840,
      alwaysOnTop: true,
      center: true,
      resizable: true,
      visible: false,
      closeOnRequest: false,
    });
    expect(windowCommands[2]?.args).toEqual({ windowLabel: LABEL });
    expect(windowCommands[3]?.args).toEqual({ label: LABEL, width: 500, height: 600 });
    expect(windowCommands[4]?.args).toEqual({ target: LABEL, event: POPUP_PREVIEW_LAYOUT_EVENT, payload: layout(500, 600) });
  });

  it('shows, focuses, observes and publishes a window that exists already, without a second window or a restore', async () => {
    h = harness({ existing: true });
    await h.port.open(layout(), h.callbacks);
    const commands = h.shell.commands().filter((command) => command !== 'plugin:event|listen');
    expect(commands).toEqual(['plugin:window|get_all_windows', 'plugin:window|show', 'plugin:window|set_focus', 'plugin:window|set_size', 'plugin:event|emit_to']);
    expect(h.shell.listenerCount('vir://window/moved')).toBe(1);
    await h.port.open(layout(), h.callbacks);
    expect(h.shell.listenerCount('vir://window/moved')).toBe(1);
    expect(h.shell.listenerCount('vir://window/destroyed')).toBe(1);
  });

  it.each([
    ['lookup', 'plugin:window|get_all_windows', 'Command plugin:window|get_all_windows not allowed by ACL', null],
    ['create', 'plugin:webview|create_webview_window', 'a window labelled popup-preview already exists', null],
    ['restore', 'restore_popup_window_placement', 'POPUP_PLACEMENT_READ_FAILED', 'POPUP_PLACEMENT_READ_FAILED'],
    ['publish', 'plugin:window|set_size', 'POPUP_PLACEMENT_SIZE_UNAVAILABLE', 'POPUP_PLACEMENT_SIZE_UNAVAILABLE'],
    ['show', 'plugin:window|show', 'window not found: popup-preview', null],
  ])('a failure in the %s phase carries the phase and the code', async (phase, command, refusal, code) => {
    h = harness();
    h.shell.answer(command, () => {
      throw refusal;
    });
    const error = await h.port.open(layout(), h.callbacks).catch((failure: unknown) => failure);
    expect(error).toBeInstanceOf(PopupPreviewWindowError);
    expect(error).toMatchObject({ phase, code, message: 'Popup preview window operation failed' });
  });

  it('saves the position once for ten moves within 160 ms of each other', async () => {
    h = harness();
    await h.port.open(layout(), h.callbacks);
    for (let move = 0; move < 10; move += 1) {
      moved(h);
      await vi.advanceTimersByTimeAsync(150);
    }
    expect(h.placementSaves()).toBe(0);
    await vi.advanceTimersByTimeAsync(10);
    expect(h.placementSaves()).toBe(1);
    h.shell.dispatch('vir://window/moved', { label: 'call-popup', x: 0, y: 0 });
    await vi.advanceTimersByTimeAsync(500);
    expect(h.placementSaves()).toBe(1);
  });

  it('reports 505.4 × 610.6 logical pixels as 505 × 611 once, and nothing for the size it published itself', async () => {
    h = harness({ inner: { width: 1010.8, height: 1221.2 }, scale: 2 });
    await h.port.open(layout(), h.callbacks);
    resized(h);
    await vi.advanceTimersByTimeAsync(160);
    resized(h);
    await vi.advanceTimersByTimeAsync(160);
    expect(h.callbacks.onSizeChanged).toHaveBeenCalledTimes(1);
    expect(h.callbacks.onSizeChanged).toHaveBeenCalledWith({ widthPx: 505, heightPx: 611 });

    await h.port.publish(layout(600, 700));
    h.shell.answer('plugin:window|inner_size', () => ({ width: 1200, height: 1400 }));
    resized(h);
    await vi.advanceTimersByTimeAsync(160);
    expect(h.callbacks.onSizeChanged).toHaveBeenCalledTimes(1);
  });

  it('holds the close button until position and size are saved, and closes also when saving fails', async () => {
    h = harness({ inner: { width: 420, height: 450 } });
    await h.port.open(layout(), h.callbacks);
    h.shell.invocations.length = 0;
    h.shell.dispatch('vir://window/close-requested', { label: LABEL });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.shell.commands()).toEqual(['save_popup_window_placement', 'plugin:window|inner_size', 'plugin:window|scale_factor', 'plugin:window|close']);
    expect(h.callbacks.onSizeChanged).toHaveBeenCalledWith({ widthPx: 420, heightPx: 450 });
    // The shell tells of its own close too; the port does not save twice.
    h.shell.dispatch('vir://window/close-requested', { label: LABEL });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.placementSaves()).toBe(1);
    h.shell.dispatch('vir://window/destroyed', { label: LABEL });
    expect(h.callbacks.onClosed).toHaveBeenCalledTimes(1);
    expect(h.shell.listenerCount('vir://window/moved')).toBe(0);

    const failing = harness();
    failing.shell.answer('save_popup_window_placement', () => {
      throw 'POPUP_PLACEMENT_WRITE_FAILED';
    });
    await failing.port.open(layout(), failing.callbacks);
    failing.shell.dispatch('vir://window/close-requested', { label: LABEL });
    await vi.advanceTimersByTimeAsync(0);
    expect(failing.callbacks.onWindowStateFailed).toHaveBeenCalledTimes(1);
    expect(failing.shell.commands()).toContain('plugin:window|close');
    failing.shell.uninstall();
  });

  it('closes on request after saving, and reports a failed save only once the window is closed', async () => {
    h = harness();
    await h.port.open(layout(), h.callbacks);
    moved(h);
    h.shell.answer('save_popup_window_placement', () => {
      throw 'POPUP_PLACEMENT_WRITE_FAILED';
    });
    await expect(h.port.close()).rejects.toMatchObject({ code: 'POPUP_PLACEMENT_WRITE_FAILED' });
    expect(h.windows.has(LABEL)).toBe(false);
    await vi.advanceTimersByTimeAsync(500);
    expect(h.placementSaves()).toBe(1);
    h.shell.invocations.length = 0;
    await h.port.close();
    await h.port.publish(layout());
    expect(h.shell.commands()).toEqual(['plugin:window|get_all_windows', 'plugin:window|get_all_windows']);
  });

  it('is unavailable outside the desktop shell', async () => {
    const port = new PopupPreviewWindow(undefined, () => false);
    await expect(port.open(layout(), { onClosed: () => undefined, onSizeChanged: () => undefined, onWindowStateFailed: () => undefined })).rejects.toBeInstanceOf(
      PopupPreviewWindowUnavailableError,
    );
    await expect(port.close()).resolves.toBeUndefined();
    await expect(port.publish(layout())).resolves.toBeUndefined();
    expect(port.subscribeToReady(vi.fn())).toBeTypeOf('function');
  });

  it('hears the ready event until it stops listening', async () => {
    h = harness();
    const ready = vi.fn();
    const stop = h.port.subscribeToReady(ready);
    await vi.advanceTimersByTimeAsync(0);
    h.shell.dispatch('rir://popup-preview/ready');
    stop();
    h.shell.dispatch('rir://popup-preview/ready');
    expect(ready).toHaveBeenCalledTimes(1);
  });
});
