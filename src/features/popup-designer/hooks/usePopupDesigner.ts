import { useEffect, useState, useSyncExternalStore } from 'react';
import { useSession, type SessionContextValue } from '../../../shared/session/SessionProvider';
import { PopupDesignerController, type PopupDesignerPorts, type PopupDesignerState } from '../model/popupDesignerController';

const noSubscription = () => () => undefined;
const noState = () => null;

// Outside a session provider nobody counts as signed in.
function useOptionalSession(): SessionContextValue | null {
  try {
    return useSession();
  } catch {
    return null;
  }
}

export type PopupDesigner = { controller: PopupDesignerController; state: PopupDesignerState };

// One controller per visit of the page; the signed-in user and token are handed to it as they change.
export function usePopupDesigner(ports: PopupDesignerPorts): PopupDesigner | null {
  const [controller, setController] = useState<PopupDesignerController | null>(null);
  useEffect(() => {
    const created = new PopupDesignerController(ports);
    created.start();
    // The controller lives exactly as long as this effect run (a disposed one never starts again),
    // so it can only be made here and handed to the render afterwards.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    setController(created);
    return () => created.dispose();
  }, [ports]);

  const session = useOptionalSession();
  const active = session?.state.status === 'authenticated' ? session.state.session : null;
  const userId = active?.user.id ?? null;
  const accessToken = active?.accessToken ?? null;
  const refresh = session?.refresh;
  useEffect(() => {
    if (!controller) return;
    if (userId === null || accessToken === null || !refresh) {
      controller.setSession(null);
      return;
    }
    controller.setSession({
      userId,
      accessToken,
      refresh: async () => {
        const renewed = await refresh();
        return renewed ? { userId: renewed.user.id, accessToken: renewed.accessToken } : null;
      },
    });
  }, [controller, userId, accessToken, refresh]);

  const state = useSyncExternalStore(controller?.subscribe ?? noSubscription, controller?.getState ?? noState);
  return controller && state ? { controller, state } : null;
}
