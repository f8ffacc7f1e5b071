import type { Unlisten } from '../shell/shellClient';
import { windowLabelOf, windowOperations } from '../shell/windowOperations';
import type { PlacedWindowLabel, PopupWindowPlacementCommands } from './popupWindowPlacement';

// What the call pop-up and the designer's preview do alike with their detached window: ask whether
// it exists, tell its events from other windows', and save its placement after it was moved.

// A drag reports many moves: the placement is saved once, this long after the last one.
export const PLACEMENT_SAVE_DELAY_MILLISECONDS = 160;

export type DetachedPopupWindowOptions = {
  // A lookup that fails counts as no window (the call pop-up then opens one) or is thrown (the
  // preview reports it in its lookup phase).
  readonly lookupFailure: 'no-window' | 'thrown';
  readonly placement: PopupWindowPlacementCommands;
  readonly placementSaveFailed: (error: unknown) => void;
};

export class DetachedPopupWindow {
  private placementTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    readonly label: PlacedWindowLabel,
    private readonly options: DetachedPopupWindowOptions,
  ) {}

  async exists(): Promise<boolean> {
    try {
      const labels = await windowOperations.getAllWindows();
      return Array.isArray(labels) && labels.includes(this.label);
    } catch (error) {
      if (this.options.lookupFailure === 'thrown') throw error;
      return false;
    }
  }

  // Whether a window event is about this window.
  isMine(payload: unknown): boolean {
    return windowLabelOf(payload) === this.label;
  }

  schedulePlacementSave(): void {
    this.cancelPlacementSave();
    this.placementTimer = setTimeout(() => {
      this.placementTimer = null;
      this.options.placement.save(this.label).catch(this.options.placementSaveFailed);
    }, PLACEMENT_SAVE_DELAY_MILLISECONDS);
  }

  cancelPlacementSave(): void {
    if (this.placementTimer !== null) clearTimeout(this.placementTimer);
    this.placementTimer = null;
  }
}

// Listeners installed together or not at all: when one cannot be installed, those that were are
// removed again and its failure is thrown.
export async function listenAll<const T extends readonly Promise<Unlisten>[]>(installs: T): Promise<{ -readonly [K in keyof T]: Unlisten }> {
  const installed = await Promise.allSettled(installs);
  const removers = installed.flatMap((result) => (result.status === 'fulfilled' ? [result.value] : []));
  const failed = installed.find((result): result is PromiseRejectedResult => result.status === 'rejected');
  if (failed) {
    removers.forEach((remove) => remove());
    throw failed.reason;
  }
  return removers as { -readonly [K in keyof T]: Unlisten };
}
