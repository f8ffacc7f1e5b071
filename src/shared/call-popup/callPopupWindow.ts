import { CodedError } from '@rir-cti/contracts/failureCode';
import { POPUP_HEIGHT_RANGE } from '@rir-cti/popup-sdk/layout';
import { emitTo, isInsideDesktopShell, listen, type Unlisten } from '../shell/shellClient';
import { WINDOW_CREATED_EVENT, WINDOW_DESTROYED_EVENT, WINDOW_MOVED_EVENT, windowLabelOf, windowOperations } from '../shell/windowOperations';
import {
  CALL_POPUP_BUSINESS_SAVE_REQUEST_EVENT,
  CALL_POPUP_CONTACT_SAVED_EVENT,
  CALL_POPUP_MESSAGE_EVENT,
  CALL_POPUP_READY_EVENT,
  CALL_POPUP_ROUTE,
  CALL_POPUP_WINDOW_LABEL,
  CallPopupRenderStateSchema,
  type CallPopupRenderState,
} from './callPopupContract';
import { DetachedPopupWindow, listenAll } from './detachedPopupWindow';
import { POPUP_WINDOW_SIZE_LIMITS, type PopupDefaultPlacement, type PopupWindowPlacementCommands } from './popupWindowPlacement';

export const TERMINAL_POPUP_DELAY_MILLISECONDS = 4_000;
export const READY_WAIT_MILLISECONDS = 5_000;
export const READY_LISTENER_LIFE_MILLISECONDS = 5_100;
export const LOCAL_CAPTURE_WINDOW_SIZE = { widthPx: 420, heightPx: 430 } as const;
export const BUSINESS_CAPTURE_WINDOW_SIZE = { widthPx: 480, heightPx: 620 } as const;
export const MULTIPLE_CONTACT_HEADER_HEIGHT = 48;

export type CallPopupWindowPorts = {
  placement: PopupWindowPlacementCommands;
  // May throw when the provider catalog cannot be read; the window then stays centred.
  defaultPlacement: (providerKey: string) => PopupDefaultPlacement | null;
};

// What the window reports to the presenter that owns it, only while the window is the one observed.
export type CallPopupWindowEvents = {
  // Closed here or by the user.
  gone(): void;
  contactSaved(payload: unknown): void;
  businessContactSaveRequested(payload: unknown): void;
};

type WindowSize = { widthPx: number; heightPx: number };

function windowSize(state: CallPopupRenderState): WindowSize {
  switch (state.contact.status) {
    case 'known':
      return { widthPx: state.layout.widthPx, heightPx: state.layout.heightPx };
    case 'multiple':
      return { widthPx: state.layout.widthPx, heightPx: Math.min(POPUP_HEIGHT_RANGE.maximum, state.layout.heightPx + MULTIPLE_CONTACT_HEADER_HEIGHT) };
    case 'unknown':
      return state.contact.capture.mode === 'business' ? BUSINESS_CAPTURE_WINDOW_SIZE : LOCAL_CAPTURE_WINDOW_SIZE;
  }
}

type ReadyWait = { promise: Promise<void>; dispose(): void };

// The call pop-up window itself: created hidden, placed, waited for until its page is ready, sized
// per render state, closed after a call and its position saved after a move.
export class CallPopupWindow {
  private open = false;
  private opening: Promise<void> | null = null;
  private closeTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly detached: DetachedPopupWindow;
  private observation = 0;
  private removeDestroyedListener: Unlisten | null = null;
  private removeMoveListener: Unlisten | null = null;
  private removeContactSavedListener: Unlisten | null = null;
  private removeBusinessSaveListener: Unlisten | null = null;

  constructor(
    private readonly ports: CallPopupWindowPorts,
    private readonly events: CallPopupWindowEvents,
  ) {
    this.detached = new DetachedPopupWindow(CALL_POPUP_WINDOW_LABEL, { lookupFailure: 'no-window', placement: ports.placement, placementSaveFailed: () => undefined });
  }

  // Opens the window when there is none, then sizes it for the state, sends the state and shows it.
  async show(state: CallPopupRenderState): Promise<void> {
    this.clearCloseTimer();
    const size = windowSize(state);
    await this.ensureWindow(state, size);
    await windowOperations.setSize({ width: size.widthPx, height: size.heightPx }, CALL_POPUP_WINDOW_LABEL);
    const checked = CallPopupRenderStateSchema.safeParse(state);
    if (!checked.success) throw new CodedError('CALL_POPUP_RENDER_STATE_INVALID');
    await emitTo(CALL_POPUP_WINDOW_LABEL, CALL_POPUP_MESSAGE_EVENT, checked.data);
    await windowOperations.show(CALL_POPUP_WINDOW_LABEL);
  }

  // The close after the call's end, a short while later; a state shown meanwhile cancels it.
  scheduleClose(): void {
    this.clearCloseTimer();
    this.closeTimer = setTimeout(() => {
      this.closeTimer = null;
      void this.close().catch(() => undefined);
    }, TERMINAL_POPUP_DELAY_MILLISECONDS);
  }

  async close(): Promise<void> {
    this.clearCloseTimer();
    if (!isInsideDesktopShell()) return;
    if (!this.open && !(await this.detached.exists())) return;
    this.detached.cancelPlacementSave();
    // A position that cannot be saved keeps the window open; the caller sees the failure.
    await this.ports.placement.save(CALL_POPUP_WINDOW_LABEL);
    await windowOperations.close(CALL_POPUP_WINDOW_LABEL);
    this.gone();
  }

  // One window at a time: a render state that arrives while the window is being opened waits
  // for it instead of creating a second one.
  private async ensureWindow(state: CallPopupRenderState, size: WindowSize): Promise<void> {
    while (!this.open) {
      if (this.opening) {
        await this.opening.catch(() => undefined);
        continue;
      }
      const opening = this.acquireWindow(state, size);
      this.opening = opening;
      try {
        await opening;
      } finally {
        if (this.opening === opening) this.opening = null;
      }
    }
  }

  private async acquireWindow(state: CallPopupRenderState, size: WindowSize): Promise<void> {
    if (await this.detached.exists()) {
      this.open = true;
      await this.observeWindow();
      return;
    }
    const ready = await this.startReadyWait();
    try {
      await this.createWindow(state, size, ready.promise);
    } catch (error) {
      ready.dispose();
      throw error;
    }
    this.open = true;
    try {
      await this.ports.placement.restore(CALL_POPUP_WINDOW_LABEL, this.defaultPlacementFor(state.message.envelope.data.providerKey));
    } catch (error) {
      // Nobody would ever show or close this hidden window: it goes at once.
      ready.dispose();
      this.open = false;
      await windowOperations.destroy(CALL_POPUP_WINDOW_LABEL).catch(() => undefined);
      throw error;
    }
    await this.observeWindow();
    await ready.promise;
  }

  // A catalog that cannot be read, or a surface out of bounds, leaves the window centred.
  private defaultPlacementFor(providerKey: string): PopupDefaultPlacement | null {
    try {
      return this.ports.defaultPlacement(providerKey);
    } catch {
      return null;
    }
  }

  private async createWindow(state: CallPopupRenderState, size: WindowSize, ready: Promise<void>): Promise<void> {
    let announced!: () => void;
    const created = new Promise<void>((resolve) => {
      announced = resolve;
    });
    const removeCreatedListener = await listen<unknown>(WINDOW_CREATED_EVENT, (payload) => {
      if (windowLabelOf(payload) === CALL_POPUP_WINDOW_LABEL) announced();
    });
    try {
      await windowOperations
        .createWebviewWindow({
          label: CALL_POPUP_WINDOW_LABEL,
          url: CALL_POPUP_ROUTE,
          title: state.contact.status === 'unknown' ? 'Kontakt ergänzen' : 'Anruf',
          width: size.widthPx,
          height: size.heightPx,
          ...POPUP_WINDOW_SIZE_LIMITS,
          alwaysOnTop: true,
          center: true,
          resizable: true,
          visible: false,
          // Shown without the keyboard: the user may be typing in another window when a call rings.
          focus: false,
        })
        .catch(() => {
          throw new CodedError('CALL_POPUP_CREATE_FAILED');
        });
      // The ready wait bounds this too, so a created event that never comes cannot hang the call.
      await Promise.race([created, ready.then(() => created)]);
    } finally {
      removeCreatedListener();
    }
  }

  private async startReadyWait(): Promise<ReadyWait> {
    let settled = false;
    let resolveReady!: () => void;
    let rejectReady!: (reason: unknown) => void;
    const promise = new Promise<void>((resolve, reject) => {
      resolveReady = resolve;
      rejectReady = reject;
    });
    promise.catch(() => undefined);
    const timers: { wait?: ReturnType<typeof setTimeout> } = {};
    const remove = await listen<unknown>(CALL_POPUP_READY_EVENT, (payload) => {
      if (payload !== CALL_POPUP_WINDOW_LABEL || settled) return;
      settled = true;
      clearTimeout(timers.wait);
      resolveReady();
    });
    timers.wait = setTimeout(() => {
      if (settled) return;
      settled = true;
      rejectReady(new CodedError('CALL_POPUP_READY_TIMEOUT'));
    }, READY_WAIT_MILLISECONDS);
    const removalTimer = setTimeout(remove, READY_LISTENER_LIFE_MILLISECONDS);
    return {
      promise,
      dispose: () => {
        settled = true;
        clearTimeout(timers.wait);
        clearTimeout(removalTimer);
        remove();
      },
    };
  }

  private async observeWindow(): Promise<void> {
    this.removeWindowListeners();
    const observation = ++this.observation;
    const current = () => observation === this.observation;
    const removers = await listenAll([
      listen<unknown>(WINDOW_DESTROYED_EVENT, (payload) => {
        if (current() && this.detached.isMine(payload)) this.gone();
      }),
      listen<unknown>(WINDOW_MOVED_EVENT, (payload) => {
        if (current() && this.detached.isMine(payload)) this.detached.schedulePlacementSave();
      }),
      listen<unknown>(CALL_POPUP_CONTACT_SAVED_EVENT, (payload) => {
        if (current()) this.events.contactSaved(payload);
      }),
      listen<unknown>(CALL_POPUP_BUSINESS_SAVE_REQUEST_EVENT, (payload) => {
        if (current()) this.events.businessContactSaveRequested(payload);
      }),
    ]);
    if (!current()) {
      removers.forEach((remove) => remove());
      return;
    }
    [this.removeDestroyedListener, this.removeMoveListener, this.removeContactSavedListener, this.removeBusinessSaveListener] = removers;
  }

  private removeWindowListeners(): void {
    this.removeDestroyedListener?.();
    this.removeMoveListener?.();
    this.removeContactSavedListener?.();
    this.removeBusinessSaveListener?.();
    this.removeDestroyedListener = null;
    this.removeMoveListener = null;
    this.removeContactSavedListener = null;
    this.removeBusinessSaveListener = null;
  }

  private clearCloseTimer(): void {
    if (this.closeTimer !== null) clearTimeout(this.closeTimer);
    this.closeTimer = null;
  }

  private gone(): void {
    this.clearCloseTimer();
    this.detached.cancelPlacementSave();
    this.observation += 1;
    this.removeWindowListeners();
    this.open = false;
    this.events.gone();
  }
}
