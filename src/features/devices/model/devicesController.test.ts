// @vitest-environment node
import type { DeviceListResponse, DeviceSummary } from '@rir-cti/contracts/identity';
import { deferred, settled } from '@rir-cti/contracts/testing/deferred';
import { DeviceApiError } from '../api/deviceApiClient';
import { DevicesController, type DeviceCommands } from './devicesController';

const device = (id: string, isCurrent = false): DeviceSummary => ({
  id,
  platform: 'macos',
  displayName: 'Mac',
  status: 'active',
  lastSeenAt: '2031-05-01T10:00:00+02:00',
  isCurrent,
});
const listing = (...devices: DeviceSummary[]): DeviceListResponse => ({ specVersion: '1.0', devices });

function controllerWith(client: Partial<DeviceCommands> = {}, clear: () => Promise<void> = () => Promise.resolve()) {
  const commands = {
    listDevices: vi.fn(client.listDevices ?? (() => Promise.resolve(listing()))),
    revokeDevice: vi.fn(client.revokeDevice ?? (() => Promise.resolve())),
    signOutAllDevices: vi.fn(client.signOutAllDevices ?? (() => Promise.resolve())),
  };
  const end = vi.fn(clear);
  return { controller: new DevicesController(commands, end), commands, clear: end };
}

describe('devices controller', () => {
  it('drops the list of a token that another one overtook, and of a cancelled load', async () => {
    const first = deferred<DeviceListResponse>();
    const { controller } = controllerWith({ listDevices: (token) => (token === 'old' ? first.promise : Promise.resolve(listing(device('new')))) });
    const cancelOld = controller.show('old');
    expect(controller.getState()).toMatchObject({ list: { status: 'loading' }, listedFor: 'old' });
    cancelOld();
    controller.show('new');
    await settled();
    first.resolve(listing(device('old')));
    await settled();
    expect(controller.getState()).toMatchObject({ listedFor: 'new', list: { status: 'ready', devices: [{ id: 'new' }] } });
  });

  it.each([
    ['FORBIDDEN', 'Keine Berechtigung'],
    ['RATE_LIMITED', 'Später erneut versuchen'],
    ['INTERNAL_ERROR', 'Geräte konnten nicht geladen werden'],
  ] as const)('shows a list refused with %s as "%s" and loads it again on retry', async (code, message) => {
    const listDevices = vi.fn<DeviceCommands['listDevices']>().mockRejectedValueOnce(new DeviceApiError(code)).mockResolvedValue(listing());
    const { controller, clear } = controllerWith({ listDevices });
    controller.show('token');
    await settled();
    expect(controller.getState().list).toEqual({ status: 'error', message });
    controller.retry();
    expect(controller.getState().list).toEqual({ status: 'loading' });
    await settled();
    expect(controller.getState().list).toEqual({ status: 'ready', devices: [] });
    expect(clear).not.toHaveBeenCalled();
  });

  it.each(['AUTH_INVALID', 'AUTH_REVOKED'] as const)('ends the session for a token rejected with %s instead of showing an error', async (code) => {
    const { controller, clear } = controllerWith({ listDevices: () => Promise.reject(new DeviceApiError(code)) });
    controller.show('token');
    await settled();
    expect(clear).toHaveBeenCalledOnce();
    expect(controller.getState().list).toEqual({ status: 'loading' });
  });

  it('reloads after revoking another device, and ends the session after revoking this one', async () => {
    const { controller, commands, clear } = controllerWith({ listDevices: () => Promise.resolve(listing(device('here', true), device('there'))) });
    controller.show('token');
    await settled();
    controller.askRevoke('there');
    const revoking = controller.revoke(device('there'));
    expect(controller.getState().revokingId).toBe('there');
    await revoking;
    expect(controller.getState()).toMatchObject({ confirmingId: null, revokingId: null });
    expect(commands.listDevices).toHaveBeenCalledTimes(2);
    expect(clear).not.toHaveBeenCalled();

    await controller.revoke(device('here', true));
    expect(commands.revokeDevice).toHaveBeenLastCalledWith('token', 'here');
    expect(clear).toHaveBeenCalledOnce();
    expect(commands.listDevices).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['the sign-out succeeds', () => Promise.resolve(), () => Promise.resolve(), 'submitting', true],
    ['the local sign-out fails', () => Promise.resolve(), () => Promise.reject(new Error('vault')), 'idle', true],
    ['the service refuses', () => Promise.reject(new DeviceApiError('RATE_LIMITED')), () => Promise.resolve(), 'idle', false],
    ['the service rejects the token', () => Promise.reject(new DeviceApiError('AUTH_INVALID')), () => Promise.resolve(), 'submitting', true],
  ] as const)('signing out all devices when %s ends in %s', async (_case, signOutAllDevices, clear, signOutAll, cleared) => {
    const started = controllerWith({ signOutAllDevices }, clear);
    started.controller.show('token');
    await settled();
    started.controller.askSignOutAll();
    expect(started.controller.getState().signOutAll).toBe('confirming');
    await started.controller.confirmSignOutAll();
    expect(started.controller.getState().signOutAll).toBe(signOutAll);
    expect(started.clear.mock.calls.length > 0).toBe(cleared);
  });

  it('does nothing without a token', async () => {
    const { controller, commands } = controllerWith();
    controller.show(null);
    controller.retry();
    await controller.revoke(device('there'));
    await controller.confirmSignOutAll();
    expect(commands.listDevices).not.toHaveBeenCalled();
    expect(commands.revokeDevice).not.toHaveBeenCalled();
    expect(commands.signOutAllDevices).not.toHaveBeenCalled();
  });
});
