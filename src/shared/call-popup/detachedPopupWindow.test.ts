import { listen } from '../shell/shellClient';
import { installFakeShell, type FakeShell } from '../shell/testing/fakeShell';
import { WINDOW_DESTROYED_EVENT, WINDOW_MOVED_EVENT, WINDOW_RESIZED_EVENT } from '../shell/windowOperations';
import { DetachedPopupWindow, listenAll, PLACEMENT_SAVE_DELAY_MILLISECONDS, type DetachedPopupWindowOptions } from './detachedPopupWindow';

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.uninstall();
  shell = null;
  vi.useRealTimers();
});

const placementSaves = (refusal: string | null = null) => {
  const save = vi.fn(async () => {
    if (refusal !== null) throw new Error(refusal);
  });
  return { save, restore: vi.fn(async () => true) };
};

const detached = (options: Partial<DetachedPopupWindowOptions> = {}) =>
  new DetachedPopupWindow('call-popup', { lookupFailure: 'no-window', placement: placementSaves(), placementSaveFailed: () => undefined, ...options });

describe('a detached pop-up window', () => {
  it('exists when the shell lists its label', async () => {
    const windows = ['main'];
    shell = installFakeShell({ answers: { 'plugin:window|get_all_windows': () => windows } });
    const window = detached();
    await expect(window.exists()).resolves.toBe(false);
    windows.push('popup-preview');
    await expect(window.exists()).resolves.toBe(false);
    windows.push('call-popup');
    await expect(window.exists()).resolves.toBe(true);
  });

  it.each([
    ['no-window', false],
    ['thrown', 'WINDOW_LOOKUP_REFUSED'],
  ] as const)('a lookup that fails counts, with lookupFailure %s, as %s', async (lookupFailure, outcome) => {
    shell = installFakeShell({
      answers: {
        'plugin:window|get_all_windows': () => {
          throw 'WINDOW_LOOKUP_REFUSED';
        },
      },
    });
    const looked = detached({ lookupFailure }).exists();
    if (outcome === false) await expect(looked).resolves.toBe(false);
    else await expect(looked).rejects.toMatchObject({ code: outcome });
  });

  it('saves the placement once after the last of several moves, and passes a failed save on', async () => {
    vi.useFakeTimers();
    const placement = placementSaves('POPUP_PLACEMENT_WRITE_FAILED');
    const placementSaveFailed = vi.fn();
    const window = detached({ placement, placementSaveFailed });
    for (let move = 0; move < 3; move += 1) {
      window.schedulePlacementSave();
      await vi.advanceTimersByTimeAsync(PLACEMENT_SAVE_DELAY_MILLISECONDS - 1);
    }
    expect(placement.save).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(placement.save).toHaveBeenCalledExactlyOnceWith('call-popup');
    expect(placementSaveFailed).toHaveBeenCalledWith(new Error('POPUP_PLACEMENT_WRITE_FAILED'));

    window.schedulePlacementSave();
    window.cancelPlacementSave();
    await vi.advanceTimersByTimeAsync(PLACEMENT_SAVE_DELAY_MILLISECONDS * 2);
    expect(placement.save).toHaveBeenCalledTimes(1);
  });
});

describe('listeners installed together', () => {
  it('are all kept, or all removed again when one cannot be installed', async () => {
    shell = installFakeShell();
    const installed = await listenAll([listen(WINDOW_MOVED_EVENT, () => undefined), listen(WINDOW_RESIZED_EVENT, () => undefined)]);
    expect(installed).toHaveLength(2);
    expect([shell.listenerCount(WINDOW_MOVED_EVENT), shell.listenerCount(WINDOW_RESIZED_EVENT)]).toEqual([1, 1]);
    installed.forEach((remove) => remove());

    shell.answer('plugin:event|listen', (args) => {
      if (args.event === WINDOW_DESTROYED_EVENT) throw 'LISTENER_REFUSED';
      return null;
    });
    const failure = await listenAll([
      listen(WINDOW_MOVED_EVENT, () => undefined),
      listen(WINDOW_DESTROYED_EVENT, () => undefined),
      listen(WINDOW_RESIZED_EVENT, () => undefined),
    ]).catch((error: unknown) => error);
    expect(failure).toMatchObject({ code: 'LISTENER_REFUSED' });
    expect([WINDOW_MOVED_EVENT, WINDOW_DESTROYED_EVENT, WINDOW_RESIZED_EVENT].map((event) => shell?.listenerCount(event))).toEqual([0, 0, 0]);
  });
});
