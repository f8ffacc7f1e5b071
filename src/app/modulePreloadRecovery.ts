export const MODULE_PRELOAD_RELOAD_AT_KEY = 'vir-evazove:module-preload-reload-at';
export const MODULE_PRELOAD_RELOAD_COOLDOWN_MS = 15_000;

export type ModulePreloadRecoveryEnvironment = {
  eventTarget: EventTarget;
  reload: () => void;
  sessionStorage: Pick<Storage, 'getItem' | 'setItem'>;
  now?: () => number;
};

// Assets that no longer match an open document make a lazy page fail to load: reload once,
// but a second failure within the cool-down is a real build fault and must reach the error view.
export function installModulePreloadRecovery({
  eventTarget,
  reload,
  sessionStorage,
  now = Date.now,
}: ModulePreloadRecoveryEnvironment): () => void {
  const onPreloadError = (event: Event) => {
    const current = now();
    const previous = Number(sessionStorage.getItem(MODULE_PRELOAD_RELOAD_AT_KEY) ?? 0);
    if (Number.isFinite(previous) && previous > 0 && current - previous < MODULE_PRELOAD_RELOAD_COOLDOWN_MS) return;
    event.preventDefault();
    sessionStorage.setItem(MODULE_PRELOAD_RELOAD_AT_KEY, String(current));
    reload();
  };
  eventTarget.addEventListener('vite:preloadError', onPreloadError);
  return () => eventTarget.removeEventListener('vite:preloadError', onPreloadError);
}
