import { useEffect, useMemo, useSyncExternalStore } from 'react';
import { useSession } from '../../../shared/session/SessionProvider';
import type { DeviceApiClient } from '../api/deviceApiClient';
import { DevicesController, type DeviceListState } from '../model/devicesController';

const LOADING: DeviceListState = { status: 'loading' };

// The devices page's controller for the signed-in account's access token.
export function useDevices(client: DeviceApiClient) {
  const { state: session, clear } = useSession();
  const accessToken = session.status === 'authenticated' ? session.session.accessToken : null;
  const controller = useMemo(() => new DevicesController(client, clear), [client, clear]);
  useEffect(() => controller.show(accessToken), [controller, accessToken]);
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  // A new token shows the list as loading from the render that brings it, not one render later.
  const list = accessToken !== null && state.listedFor !== accessToken ? LOADING : state.list;
  return { ...state, list, controller };
}
