import { rendererSession, type AuthSession } from '@rir-cti/contracts/identity';
import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { IdentityDouble } from '../../../../tools/service-doubles/src/identity';
import { startDouble, type StartedDouble } from '../../../../tools/service-doubles/src/server';
import type { FetchFunction } from '../../../shared/http/requestWithTimeout';
import { SessionProvider, useSession } from '../../../shared/session/SessionProvider';
import type { SessionPort } from '../../../shared/session/sessionPort';
import { apiErrorResponse, jsonResponse, testSession } from '../../../shared/session/testing/sessionFixtures';
import { DeviceApiClient } from '../api/deviceApiClient';
import DevicesPage from './DevicesPage';

function sessionPort(accessToken: string, overrides: Partial<SessionPort> = {}): SessionPort {
  return {
    restore: () => Promise.resolve(testSession(accessToken)),
    renew: () => Promise.resolve(null),
    store: () => Promise.reject(new Error('unused')),
    clear: vi.fn(() => Promise.resolve()),
    signOutCurrentDevice: vi.fn(() => Promise.resolve()),
    ...overrides,
  };
}

function renderDevices(client: DeviceApiClient, port: SessionPort) {
  render(
    <SessionProvider port={port}>
      <DevicesPage client={client} />
    </SessionProvider>,
  );
}

const rows = () => screen.getAllByRole('listitem');

describe('devices page against the identity service double', () => {
  let double: IdentityDouble;
  let started: StartedDouble;

  beforeEach(async () => {
    double = new IdentityDouble();
    started = await startDouble(0, double.routes());
    double.addUser('anna@example.com');
  });
  afterEach(() => started.close());

  async function signIn(installationId: string, platform: 'macos' | 'windows' | 'web', displayName?: string): Promise<AuthSession> {
    const post = (path: string, body: unknown) =>
      fetch(`${started.url}${path}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
    await post('/v1/auth/otp/send', { email: 'anna@example.com' });
    const device = displayName === undefined ? { installationId, platform } : { installationId, platform, displayName };
    const answer = await post('/v1/auth/otp/verify', { email: 'anna@example.com', otp: double.lastCode('anna@example.com'), device });
    return (await answer.json()) as AuthSession;
  }

  it('lists the devices in the service\'s order, naming this one and a nameless web session', async () => {
    const desk = await signIn('desk-installation-01', 'macos', 'Büro-Mac');
    await signIn('browser-installation', 'web');
    renderDevices(new DeviceApiClient(started.url), sessionPort(desk.accessToken));
    await screen.findByText('Büro-Mac');
    const [first, second] = rows();
    expect(within(first!).getByText('Dieses Gerät')).toBeTruthy();
    expect(within(first!).getByText('Aktiv')).toBeTruthy();
    expect(within(second!).queryByText('Dieses Gerät')).toBeNull();
    const lastSeen = new Intl.DateTimeFormat('de-DE', { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(double.deviceList()[1]!.lastSeenAt));
    expect(within(second!).getByText('Web', { selector: 'strong' })).toBeTruthy();
    expect(within(second!).getByText(`Web · ${lastSeen}`)).toBeTruthy();
  });

  it('revokes another device after the confirmation and shows it revoked without actions', async () => {
    const desk = await signIn('desk-installation-01', 'macos');
    await signIn('laptop-installation', 'windows');
    const port = sessionPort(desk.accessToken);
    renderDevices(new DeviceApiClient(started.url), port);
    await screen.findByText('Windows', { selector: 'strong' });
    const laptop = rows()[1]!;
    await userEvent.click(within(laptop).getByRole('button', { name: 'Widerrufen' }));
    await userEvent.click(within(laptop).getByRole('button', { name: 'Abbrechen' }));
    await userEvent.click(within(laptop).getByRole('button', { name: 'Widerrufen' }));
    await userEvent.click(within(laptop).getByRole('button', { name: 'Bestätigen' }));
    await waitFor(() => expect(within(rows()[1]!).getByText('Widerrufen', { selector: '.rir-status' })).toBeTruthy());
    expect(within(rows()[1]!).queryByRole('button')).toBeNull();
    expect(double.deviceList().map((device) => device.status)).toEqual(['active', 'revoked']);
    expect(port.clear).not.toHaveBeenCalled();
  });

  it('revoking this device signs it out locally', async () => {
    const desk = await signIn('desk-installation-01', 'macos');
    const port = sessionPort(desk.accessToken);
    renderDevices(new DeviceApiClient(started.url), port);
    await userEvent.click(await screen.findByRole('button', { name: 'Widerrufen' }));
    await userEvent.click(screen.getByRole('button', { name: 'Bestätigen' }));
    await waitFor(() => expect(port.clear).toHaveBeenCalledTimes(1));
  });

  it('signs out all devices after the confirmation', async () => {
    const desk = await signIn('desk-installation-01', 'macos');
    await signIn('laptop-installation', 'windows');
    const port = sessionPort(desk.accessToken);
    renderDevices(new DeviceApiClient(started.url), port);
    await screen.findByText('Windows', { selector: 'strong' });
    await userEvent.click(screen.getByRole('button', { name: 'Von allen Geräten abmelden' }));
    const group = screen.getByRole('group', { name: 'Abmeldung bestätigen' });
    expect(group.textContent).toContain('Alle Sitzungen werden beendet. Lokale Anrufhistorien bleiben erhalten. Geräte können sich mit einem neuen Code anmelden.');
    await userEvent.click(within(group).getByRole('button', { name: 'Alle abmelden' }));
    await waitFor(() => expect(port.clear).toHaveBeenCalledTimes(1));
    expect(double.deviceList().map((device) => device.status)).toEqual(['signed_out', 'signed_out']);
  });
});

const device = (overrides: Record<string, unknown> = {}) => ({
  id: crypto.randomUUID(),
  platform: 'macos',
  displayName: 'Mac',
  status: 'active',
  lastSeenAt: '2031-05-01T10:00:00+02:00',
  isCurrent: false,
  ...overrides,
});

describe('devices page failures', () => {
  const TOKEN = 'a'.repeat(43);

  it.each([
    ['403 FORBIDDEN', () => apiErrorResponse(403, 'FORBIDDEN'), 'Keine Berechtigung'],
    ['429 RATE_LIMITED', () => apiErrorResponse(429, 'RATE_LIMITED'), 'Später erneut versuchen'],
    ['251 devices', () => jsonResponse(200, { specVersion: '1.0', devices: Array.from({ length: 251 }, () => device()) }), 'Geräte konnten nicht geladen werden'],
    ['an unknown status', () => jsonResponse(200, { specVersion: '1.0', devices: [device({ status: 'lost' })] }), 'Geräte konnten nicht geladen werden'],
    ['an HTML error page', () => new Response('<html>', { status: 502 }), 'Geräte konnten nicht geladen werden'],
  ])('a list answered with %s shows its text and can be loaded again', async (_case, answer, text) => {
    const fetchFunction = vi.fn<FetchFunction>().mockImplementationOnce(() => Promise.resolve(answer())).mockResolvedValue(jsonResponse(200, { specVersion: '1.0', devices: [] }));
    renderDevices(new DeviceApiClient('http://127.0.0.1:3101', fetchFunction), sessionPort(TOKEN));
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    await userEvent.click(screen.getByRole('button', { name: 'Erneut laden' }));
    expect(await screen.findByText('Keine Geräte')).toBeTruthy();
  });

  it('a rejected token while loading signs out locally instead of showing an error', async () => {
    const port = sessionPort(TOKEN);
    renderDevices(new DeviceApiClient('http://127.0.0.1:3101', () => Promise.resolve(apiErrorResponse(401, 'AUTH_INVALID'))), port);
    await waitFor(() => expect(port.clear).toHaveBeenCalledTimes(1));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('a revocation answered 200 instead of 204 is a failure', async () => {
    const other = device({ displayName: 'Laptop' });
    const fetchFunction = vi.fn<FetchFunction>((_url, init) =>
      Promise.resolve(init?.method === 'DELETE' ? jsonResponse(200, {}) : jsonResponse(200, { specVersion: '1.0', devices: [other] })),
    );
    renderDevices(new DeviceApiClient('http://127.0.0.1:3101', fetchFunction), sessionPort(TOKEN));
    await userEvent.click(await screen.findByRole('button', { name: 'Widerrufen' }));
    await userEvent.click(screen.getByRole('button', { name: 'Bestätigen' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Geräte konnten nicht geladen werden');
    expect(fetchFunction.mock.calls[1]?.[0]).toBe(`http://127.0.0.1:3101/v1/devices/${other.id}`);
  });

  it('refuses a device id that is no UUID without a request', async () => {
    const fetchFunction = vi.fn<FetchFunction>();
    await expect(new DeviceApiClient('http://127.0.0.1:3101', fetchFunction).revokeDevice(TOKEN, '../sign-out-all')).rejects.toMatchObject({ code: 'NETWORK_ERROR' });
    expect(fetchFunction).not.toHaveBeenCalled();
  });

  it('a failed sign-out of all devices returns to idle with the text', async () => {
    const fetchFunction = vi.fn<FetchFunction>((_url, init) =>
      Promise.resolve(init?.method === 'POST' ? apiErrorResponse(429, 'RATE_LIMITED') : jsonResponse(200, { specVersion: '1.0', devices: [] })),
    );
    renderDevices(new DeviceApiClient('http://127.0.0.1:3101', fetchFunction), sessionPort(TOKEN));
    await screen.findByText('Keine Geräte');
    await userEvent.click(screen.getByRole('button', { name: 'Von allen Geräten abmelden' }));
    await userEvent.click(screen.getByRole('button', { name: 'Alle abmelden' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Später erneut versuchen');
    expect(screen.queryByRole('group', { name: 'Abmeldung bestätigen' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Von allen Geräten abmelden' })).toHaveProperty('disabled', false);
  });

  it('loads again with a renewed access token', async () => {
    const fetchFunction = vi.fn<FetchFunction>(() => Promise.resolve(jsonResponse(200, { specVersion: '1.0', devices: [] })));
    const port = sessionPort(TOKEN, { renew: () => Promise.resolve(rendererSession({ ...testSession('n'.repeat(43)), refreshToken: 'r'.repeat(43) })) });
    let refresh: () => Promise<unknown> = () => Promise.resolve();
    function Renewer() {
      refresh = useSession().refresh;
      return null;
    }
    render(
      <SessionProvider port={port}>
        <Renewer />
        <DevicesPage client={new DeviceApiClient('http://127.0.0.1:3101', fetchFunction)} />
      </SessionProvider>,
    );
    await screen.findByText('Keine Geräte');
    await refresh();
    await waitFor(() => expect(fetchFunction).toHaveBeenCalledTimes(2));
    expect(fetchFunction.mock.calls[1]?.[1]?.headers).toEqual({ authorization: `Bearer ${'n'.repeat(43)}` });
  });
});
