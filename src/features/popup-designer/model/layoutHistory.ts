import type { PopupLayout } from '@rir-cti/popup-sdk/layout';

export const MAXIMUM_UNDO_STEPS = 50;

export type LayoutHistory = {
  readonly past: readonly PopupLayout[];
  readonly present: PopupLayout;
  readonly future: readonly PopupLayout[];
};

// Every user edit is a change; loading, reconciling, applying the cloud state and the reset button
// start a fresh history instead.
export type LayoutHistoryAction =
  | { readonly type: 'change'; readonly layout: PopupLayout }
  | { readonly type: 'reset'; readonly layout: PopupLayout }
  | { readonly type: 'undo' }
  | { readonly type: 'redo' };

export function freshHistory(layout: PopupLayout): LayoutHistory {
  return { past: [], present: layout, future: [] };
}

export function layoutHistoryReducer(history: LayoutHistory, action: LayoutHistoryAction): LayoutHistory {
  switch (action.type) {
    case 'change':
      return { past: [...history.past, history.present].slice(-MAXIMUM_UNDO_STEPS), present: action.layout, future: [] };
    case 'reset':
      return freshHistory(action.layout);
    case 'undo': {
      const previous = history.past.at(-1);
      if (previous === undefined) return history;
      return { past: history.past.slice(0, -1), present: previous, future: [history.present, ...history.future] };
    }
    case 'redo': {
      const [next, ...later] = history.future;
      if (next === undefined) return history;
      // Redo restores what undo took, so the past is not trimmed here.
      return { past: [...history.past, history.present], present: next, future: later };
    }
  }
}
