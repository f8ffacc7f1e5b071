import { useEffect, useMemo, useSyncExternalStore } from 'react';
import type { DesktopUpdatePort } from '../api/desktopUpdate';
import { DesktopUpdateController } from '../model/desktopUpdateController';

// One controller per update port: another port's check shows from the render that hands it in.
export function useDesktopUpdate(port: DesktopUpdatePort) {
  const controller = useMemo(() => new DesktopUpdateController(port), [port]);
  useEffect(() => controller.attach(), [controller]);
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  return { ...state, controller };
}
