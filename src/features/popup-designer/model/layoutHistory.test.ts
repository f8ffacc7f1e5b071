import { defaultPopupLayout, updatePopupDimensions, type PopupLayout } from '@rir-cti/popup-sdk/layout';
import { freshHistory, layoutHistoryReducer, type LayoutHistory } from './layoutHistory';

const widthOf = (history: LayoutHistory) => history.present.widthPx;
const wide = (width: number): PopupLayout => updatePopupDimensions(defaultPopupLayout, { widthPx: width });

describe('layout history', () => {
  it('keeps 50 steps: after 51 edits only 50 undos take effect, and redo walks them back', () => {
    let history = freshHistory(wide(300));
    for (let edit = 1; edit <= 51; edit += 1) history = layoutHistoryReducer(history, { type: 'change', layout: wide(300 + edit) });
    expect(history.past).toHaveLength(50);
    for (let undo = 0; undo < 51; undo += 1) history = layoutHistoryReducer(history, { type: 'undo' });
    expect(widthOf(history)).toBe(301);
    expect(history.future).toHaveLength(50);
    const stuck = history;
    expect(layoutHistoryReducer(stuck, { type: 'undo' })).toBe(stuck);
    for (let redo = 0; redo < 50; redo += 1) history = layoutHistoryReducer(history, { type: 'redo' });
    expect(widthOf(history)).toBe(351);
    expect(layoutHistoryReducer(history, { type: 'redo' })).toBe(history);
  });

  it('empties the future on a change and starts afresh on a reset', () => {
    let history = layoutHistoryReducer(freshHistory(wide(300)), { type: 'change', layout: wide(310) });
    history = layoutHistoryReducer(history, { type: 'undo' });
    history = layoutHistoryReducer(history, { type: 'change', layout: wide(320) });
    expect([history.past.map((layout) => layout.widthPx), widthOf(history), history.future]).toEqual([[300], 320, []]);
    expect(layoutHistoryReducer(history, { type: 'reset', layout: wide(330) })).toEqual({ past: [], present: wide(330), future: [] });
  });

  it('does not trim the past on a redo', () => {
    let history = freshHistory(wide(300));
    for (let edit = 1; edit <= 50; edit += 1) history = layoutHistoryReducer(history, { type: 'change', layout: wide(300 + edit) });
    history = layoutHistoryReducer(history, { type: 'undo' });
    history = { ...history, past: [wide(299), ...history.past] };
    history = layoutHistoryReducer(history, { type: 'redo' });
    expect(history.past).toHaveLength(51);
  });
});
