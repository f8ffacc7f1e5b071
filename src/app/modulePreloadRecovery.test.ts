import { installModulePreloadRecovery, MODULE_PRELOAD_RELOAD_AT_KEY } from './modulePreloadRecovery';

function preloadFailure(target: EventTarget): Event {
  const event = new Event('vite:preloadError', { cancelable: true });
  target.dispatchEvent(event);
  return event;
}

describe('module preload recovery', () => {
  it.each([
    ['no earlier reload', null, 100_000, true],
    ['a reload 14,999 ms ago', '85001', 100_000, false],
    ['a reload 15,000 ms ago', '85000', 100_000, true],
    ['a stored value that is no number', 'gestern', 100_000, true],
    ['a stored "0"', '0', 100_000, true],
    ['a stored time in the future', '200000', 100_000, false],
  ])('with %s reloads: %s', (_case, stored, now, reloads) => {
    const target = new EventTarget();
    const items = new Map<string, string>(stored === null ? [] : [[MODULE_PRELOAD_RELOAD_AT_KEY, stored]]);
    const reload = vi.fn();
    const remove = installModulePreloadRecovery({
      eventTarget: target,
      reload,
      sessionStorage: { getItem: (key) => items.get(key) ?? null, setItem: (key, value) => void items.set(key, value) },
      now: () => now,
    });
    const event = preloadFailure(target);
    expect(reload).toHaveBeenCalledTimes(reloads ? 1 : 0);
    expect(event.defaultPrevented).toBe(reloads);
    expect(items.get(MODULE_PRELOAD_RELOAD_AT_KEY)).toBe(reloads ? String(now) : (stored ?? undefined));
    remove();
    preloadFailure(target);
    expect(reload).toHaveBeenCalledTimes(reloads ? 1 : 0);
  });

  it('lets a second failure within the cool-down through to the error view', () => {
    const target = new EventTarget();
    let now = 50_000;
    const reload = vi.fn();
    installModulePreloadRecovery({ eventTarget: target, reload, sessionStorage, now: () => now });
    expect(preloadFailure(target).defaultPrevented).toBe(true);
    now += 14_999;
    expect(preloadFailure(target).defaultPrevented).toBe(false);
    expect(reload).toHaveBeenCalledTimes(1);
  });
});
