import { CodedError } from '@rir-cti/contracts/failureCode';
import { PopupWindowDimensionsSchema, type PopupLayout, type PopupWindowDimensions } from '@rir-cti/popup-sdk/layout';
import { DetachedPopupWindow, listenAll, PLACEMENT_SAVE_DELAY_MILLISECONDS } from '../../../shared/call-popup/detachedPopupWindow';
import { POPUP_WINDOW_SIZE_LIMITS, popupWindowPlacement, type PopupWindowPlacementCommands } from '../../../shared/call-popup/popupWindowPlacement';
import { emitTo, invoke, isInsideDesktopShell, listen, ShellCommandError, type Unlisten } from '../../../shared/shell/shellClient';
import { WINDOW_CLOSE_REQUESTED_EVENT, WINDOW_DESTROYED_EVENT, WINDOW_MOVED_EVENT, WINDOW_RESIZED_EVENT, windowOperations } from '../../../shared/shell/windowOperations';

export const POPUP_PREVIEW_WINDOW_LABEL = 'popup-preview';
export const POPUP_PREVIEW_ROUTE = '/popup-preview';
export const POPUP_PREVIEW_LAYOUT_EVENT = 'rir://popup-preview/layout';
export const POPUP_PREVIEW_READY_EVENT = 'rir://popup-preview/ready';
export const PREVIEW_STATE_SAVE_DELAY_MILLISECONDS = PLACEMENT_SAVE_DELAY_MILLISECONDS;

export type PopupPreviewOpenPhase = 'lookup' | 'create' | 'restore' | 'listeners' | 'publish' | 'show' | 'focus';

export const POPUP_PREVIEW_PHASE_LABELS: Readonly<Record<PopupPreviewOpenPhase, string>> = {
  lookup: 'Fenster suchen',
  create: 'Fenster erstellen',
  restore: 'Fensterposition wiederherstellen',
  listeners: 'Fensterereignisse verbinden',
  publish: 'Vorschau übertragen',
  show: 'Fenster anzeigen',
  focus: 'Fenster fokussieren',
};

export class PopupPreviewWindowError extends Error {
  readonly phase: PopupPreviewOpenPhase;
  readonly code: string | null;
  constructor(phase: PopupPreviewOpenPhase, code: string | null) {
    super('Popup preview window operation failed');
    this.name = 'PopupPreviewWindowError';
    this.phase = phase;
    this.code = code;
  }
}

export class PopupPreviewWindowUnavailableError extends Error {
  constructor() {
    super('Native popup preview is unavailable');
    this.name = 'PopupPreviewWindowUnavailableError';
  }
}

const PLACEMENT_CODES: ReadonlySet<string> = new Set([
  'POPUP_DEFAULT_PLACEMENT_INVALID',
  'POPUP_PLACEMENT_CALLER_FORBIDDEN',
  'POPUP_PLACEMENT_MONITOR_UNAVAILABLE',
  'POPUP_PLACEMENT_MONITORS_UNAVAILABLE',
  'POPUP_PLACEMENT_PATH_UNAVAILABLE',
  'POPUP_PLACEMENT_POSITION_UNAVAILABLE',
  'POPUP_PLACEMENT_READ_FAILED',
  'POPUP_PLACEMENT_RESTORE_FAILED',
  'POPUP_PLACEMENT_SCALE_UNAVAILABLE',
  'POPUP_PLACEMENT_SERIALIZE_FAILED',
  'POPUP_PLACEMENT_SIZE_UNAVAILABLE',
  'POPUP_PLACEMENT_TARGET_FORBIDDEN',
  'POPUP_PLACEMENT_WINDOW_MISSING',
  'POPUP_PLACEMENT_WRITE_FAILED',
]);

// The desktop shell's two wordings of a command the window's permissions do not allow.
const COMMAND_REFUSAL = /^command (?:[a-z0-9_-]+:(?:[a-z0-9_-]+\|)?)?[a-z0-9_:|.-]+ not allowed by acl$/iu;
const PERMISSION_REFUSAL = /^[a-z0-9_-]+\.[a-z0-9_-]+ not allowed\. permissions associated with this command: .+$/isu;
// "0x" and exactly eight hexadecimal digits, not part of a longer word.
const RESULT_CODE = /(?<![0-9a-z_])0x([0-9a-f]{8})(?![0-9a-z_])/iu;

function errorText(error: unknown): string | null {
  if (typeof error === 'string') return error;
  // The shell client keeps a refused command's code and drops the bridge's free text.
  if (error instanceof ShellCommandError) return error.code;
  if (error instanceof Error) return error.message;
  return null;
}

// What the designer may show of a failure: a placement code, "PERMISSION_DENIED", a system result
// code, or nothing. No other part of the error is kept.
export function previewDiagnosticCode(error: unknown): string | null {
  const text = errorText(error)?.trim() ?? '';
  if (text === '') return null;
  if (PLACEMENT_CODES.has(text)) return text;
  if (COMMAND_REFUSAL.test(text) || PERMISSION_REFUSAL.test(text)) return 'PERMISSION_DENIED';
  const result = RESULT_CODE.exec(text);
  return result ? `0x${(result[1] as string).toUpperCase()}` : null;
}

async function inPhase<T>(phase: PopupPreviewOpenPhase, step: () => Promise<T>): Promise<T> {
  try {
    return await step();
  } catch (error) {
    throw error instanceof PopupPreviewWindowError ? error : new PopupPreviewWindowError(phase, previewDiagnosticCode(error));
  }
}

export type PopupPreviewCallbacks = {
  onClosed(): void;
  // May be asynchronous; the size counts as reported once it settles.
  onSizeChanged(size: PopupWindowDimensions): void | Promise<void>;
  onWindowStateFailed(error: unknown): void;
};

export type PopupPreviewWindowPort = {
  isAvailable(): boolean;
  open(layout: PopupLayout, callbacks: PopupPreviewCallbacks): Promise<void>;
  close(): Promise<void>;
  publish(layout: PopupLayout): Promise<void>;
  subscribeToReady(listener: () => void): () => void;
};

const dimensionsOf = (layout: PopupLayout): PopupWindowDimensions => ({ widthPx: layout.widthPx, heightPx: layout.heightPx });

// The designer's detached, read-only preview window, driven from the main window. Moves and resizes
// are saved 160 ms after the last one; the window's close button is held by the shell until the
// position and size are saved here.
export class PopupPreviewWindow implements PopupPreviewWindowPort {
  private observed = false;
  private readonly detached: DetachedPopupWindow;
  private sizeTimer: ReturnType<typeof setTimeout> | null = null;
  private removeCloseRequested: Unlisten | null = null;
  private removeMoved: Unlisten | null = null;
  private removeResized: Unlisten | null = null;
  private removeDestroyed: Unlisten | null = null;
  private callbacks: PopupPreviewCallbacks | null = null;
  private lastSize: PopupWindowDimensions | null = null;
  private closing = false;

  constructor(
    private readonly placement: PopupWindowPlacementCommands = popupWindowPlacement,
    private readonly insideShell: () => boolean = isInsideDesktopShell,
  ) {
    this.detached = new DetachedPopupWindow(POPUP_PREVIEW_WINDOW_LABEL, {
      lookupFailure: 'thrown',
      placement,
      placementSaveFailed: (error) => this.callbacks?.onWindowStateFailed(error),
    });
  }

  isAvailable(): boolean {
    return this.insideShell();
  }

  async open(layout: PopupLayout, callbacks: PopupPreviewCallbacks): Promise<void> {
    if (!this.isAvailable()) throw new PopupPreviewWindowUnavailableError();
    this.callbacks = callbacks;
    this.lastSize = dimensionsOf(layout);
    if (await inPhase('lookup', () => this.detached.exists())) {
      await inPhase('show', () => windowOperations.show(POPUP_PREVIEW_WINDOW_LABEL));
      await inPhase('focus', () => windowOperations.setFocus(POPUP_PREVIEW_WINDOW_LABEL));
      await inPhase('listeners', () => this.observe());
      await inPhase('publish', () => this.publish(layout));
      return;
    }
    // The shell answers the creation once the window exists, or with its failure.
    await inPhase('create', () =>
      invoke('plugin:webview|create_webview_window', {
        label: POPUP_PREVIEW_WINDOW_LABEL,
        url: POPUP_PREVIEW_ROUTE,
        title: 'Popup-Vorschau',
        width: layout.widthPx,
        height: layout.heightPx,
        ...POPUP_WINDOW_SIZE_LIMITS,
        alwaysOnTop: true,
        center: true,
        resizable: true,
        visible: false,
        // The close button waits for this port to save position and size.
        closeOnRequest: false,
      }),
    );
    await inPhase('restore', () => this.placement.restore(POPUP_PREVIEW_WINDOW_LABEL));
    await inPhase('listeners', () => this.observe());
    await inPhase('publish', () => this.publish(layout));
    await inPhase('show', () => windowOperations.show(POPUP_PREVIEW_WINDOW_LABEL));
    await inPhase('focus', () => windowOperations.setFocus(POPUP_PREVIEW_WINDOW_LABEL));
  }

  async close(): Promise<void> {
    if (!this.isAvailable() || !(this.observed || (await this.detached.exists()))) return;
    this.closing = true;
    let failure: { error: unknown } | null = null;
    try {
      await this.saveState();
    } catch (error) {
      failure = { error };
    }
    try {
      await windowOperations.close(POPUP_PREVIEW_WINDOW_LABEL);
    } catch (error) {
      failure ??= { error };
    }
    this.cleanup();
    this.observed = false;
    if (failure) throw failure.error;
  }

  async publish(layout: PopupLayout): Promise<void> {
    if (!this.isAvailable() || !(this.observed || (await this.detached.exists()))) return;
    this.lastSize = dimensionsOf(layout);
    await windowOperations.setSize({ width: layout.widthPx, height: layout.heightPx }, POPUP_PREVIEW_WINDOW_LABEL);
    await emitTo(POPUP_PREVIEW_WINDOW_LABEL, POPUP_PREVIEW_LAYOUT_EVENT, layout);
  }

  subscribeToReady(listener: () => void): () => void {
    if (!this.isAvailable()) return () => undefined;
    let stopped = false;
    let remove: Unlisten | null = null;
    void listen(POPUP_PREVIEW_READY_EVENT, () => {
      if (!stopped) listener();
    }).then(
      (removal) => {
        if (stopped) removal();
        else remove = removal;
      },
      () => undefined,
    );
    return () => {
      stopped = true;
      remove?.();
    };
  }

  // Observing again replaces the close, move and resize listeners; the destruction is heard once.
  private async observe(): Promise<void> {
    this.removeWindowListeners();
    try {
      [this.removeCloseRequested, this.removeMoved, this.removeResized, this.removeDestroyed] = await listenAll([
        listen<unknown>(WINDOW_CLOSE_REQUESTED_EVENT, (payload) => {
          if (this.detached.isMine(payload)) void this.closeRequested();
        }),
        listen<unknown>(WINDOW_MOVED_EVENT, (payload) => {
          if (this.detached.isMine(payload)) this.detached.schedulePlacementSave();
        }),
        listen<unknown>(WINDOW_RESIZED_EVENT, (payload) => {
          if (this.detached.isMine(payload)) this.restartSizeTimer();
        }),
        this.removeDestroyed
          ? Promise.resolve(this.removeDestroyed)
          : listen<unknown>(WINDOW_DESTROYED_EVENT, (payload) => {
              if (this.detached.isMine(payload)) this.destroyed();
            }),
      ]);
    } catch (error) {
      // The destruction listener went with the others.
      this.removeDestroyed = null;
      throw error;
    }
    this.observed = true;
  }

  private async closeRequested(): Promise<void> {
    if (this.closing) return;
    this.closing = true;
    const failed = (error: unknown) => this.callbacks?.onWindowStateFailed(error);
    await this.saveState().catch(failed);
    try {
      await windowOperations.close(POPUP_PREVIEW_WINDOW_LABEL);
    } catch (error) {
      // The window stayed: its next close request is handled again.
      this.closing = false;
      failed(error);
    }
  }

  private destroyed(): void {
    const callbacks = this.callbacks;
    this.cleanup();
    this.observed = false;
    this.removeDestroyed?.();
    this.removeDestroyed = null;
    callbacks?.onClosed();
  }

  private restartSizeTimer(): void {
    if (this.sizeTimer !== null) clearTimeout(this.sizeTimer);
    this.sizeTimer = setTimeout(() => {
      this.sizeTimer = null;
      this.reportSize().catch((error: unknown) => this.callbacks?.onWindowStateFailed(error));
    }, PREVIEW_STATE_SAVE_DELAY_MILLISECONDS);
  }

  // The inner size in logical pixels, rounded; reported only when it differs from the last one.
  private async reportSize(): Promise<void> {
    const [inner, scale] = await Promise.all([
      windowOperations.innerSize(POPUP_PREVIEW_WINDOW_LABEL),
      windowOperations.scaleFactor(POPUP_PREVIEW_WINDOW_LABEL),
    ]);
    const parsed = PopupWindowDimensionsSchema.safeParse({ widthPx: Math.round(inner.width / scale), heightPx: Math.round(inner.height / scale) });
    if (!parsed.success) throw new CodedError('POPUP_PREVIEW_SIZE_INVALID');
    const size = parsed.data;
    if (this.lastSize && this.lastSize.widthPx === size.widthPx && this.lastSize.heightPx === size.heightPx) return;
    await this.callbacks?.onSizeChanged(size);
    this.lastSize = size;
  }

  private async saveState(): Promise<void> {
    this.clearTimers();
    if (!this.observed) return;
    await Promise.all([this.placement.save(POPUP_PREVIEW_WINDOW_LABEL), this.reportSize()]);
  }

  private clearTimers(): void {
    this.detached.cancelPlacementSave();
    if (this.sizeTimer !== null) clearTimeout(this.sizeTimer);
    this.sizeTimer = null;
  }

  private removeWindowListeners(): void {
    this.removeCloseRequested?.();
    this.removeMoved?.();
    this.removeResized?.();
    this.removeCloseRequested = null;
    this.removeMoved = null;
    this.removeResized = null;
  }

  private cleanup(): void {
    this.clearTimers();
    this.removeWindowListeners();
    this.callbacks = null;
    this.lastSize = null;
    this.closing = false;
  }
}

export const popupPreviewWindow: PopupPreviewWindowPort = new PopupPreviewWindow();
