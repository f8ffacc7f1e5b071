import type { DevicePlatform, DeviceStatus, DeviceSummary } from '@rir-cti/contracts/identity';
import { Button } from '@rir-cti/design-system/Button';
import { Status } from '@rir-cti/design-system/Status';
import { Surface } from '@rir-cti/design-system/Surface';
import { useCallback, useEffect, useState } from 'react';
import { useSession } from '../../../shared/session/SessionProvider';
import { DeviceApiError, deviceApiClient, type DeviceApiClient } from '../api/deviceApiClient';
import './devices.css';

type ListState = { status: 'loading' } | { status: 'ready'; devices: DeviceSummary[] } | { status: 'error'; message: string };
type SignOutAllState = 'idle' | 'confirming' | 'submitting';

const PLATFORM_LABELS: Record<DevicePlatform, string> = { macos: 'macOS', windows: 'Windows', web: 'Web' };
const STATUS_LABELS: Record<DeviceStatus, string> = { active: 'Aktiv', signed_out: 'Abgemeldet', revoked: 'Widerrufen' };
const lastSeenFormat = new Intl.DateTimeFormat('de-DE', { dateStyle: 'medium', timeStyle: 'short' });

function rejectedToken(error: unknown): boolean {
  return error instanceof DeviceApiError && (error.code === 'AUTH_INVALID' || error.code === 'AUTH_REVOKED');
}

function failureText(error: unknown): string {
  if (error instanceof DeviceApiError && error.code === 'FORBIDDEN') return 'Keine Berechtigung';
  if (error instanceof DeviceApiError && error.code === 'RATE_LIMITED') return 'Später erneut versuchen';
  return 'Geräte konnten nicht geladen werden';
}

export default function DevicesPage({ client = deviceApiClient }: { client?: DeviceApiClient }) {
  const { state, clear } = useSession();
  const accessToken = state.status === 'authenticated' ? state.session.accessToken : null;
  const [list, setList] = useState<ListState>({ status: 'loading' });
  const [confirmingId, setConfirmingId] = useState<string | null>(null);
  const [revokingId, setRevokingId] = useState<string | null>(null);
  const [signOutAll, setSignOutAll] = useState<SignOutAllState>('idle');

  // A rejected token ends the local session; a failure of that sign-out leaves the session as it was.
  const endSession = useCallback(() => clear().then(() => true, () => false), [clear]);

  const fail = useCallback(
    async (error: unknown): Promise<boolean> => {
      if (rejectedToken(error)) return endSession();
      setList({ status: 'error', message: failureText(error) });
      return false;
    },
    [endSession],
  );

  const load = useCallback(
    async (token: string, stillWanted: () => boolean = () => true) => {
      try {
        const answer = await client.listDevices(token);
        if (stillWanted()) setList({ status: 'ready', devices: answer.devices });
      } catch (error) {
        if (stillWanted()) await fail(error);
      }
    },
    [client, fail],
  );

  // A new token (or loader) shows the list as loading from the render that brings it, not one render later.
  const [listedFor, setListedFor] = useState({ accessToken, load });
  if (listedFor.accessToken !== accessToken || listedFor.load !== load) {
    setListedFor({ accessToken, load });
    if (accessToken !== null) setList({ status: 'loading' });
  }

  useEffect(() => {
    if (accessToken === null) return;
    let wanted = true;
    // load sets state only after its await; this plugin version still counts that as synchronous.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    void load(accessToken, () => wanted);
    return () => {
      wanted = false;
    };
  }, [accessToken, load]);

  const revoke = async (device: DeviceSummary) => {
    if (accessToken === null) return;
    setRevokingId(device.id);
    try {
      await client.revokeDevice(accessToken, device.id);
      setConfirmingId(null);
      if (device.isCurrent) await endSession();
      else await load(accessToken);
    } catch (error) {
      await fail(error);
    } finally {
      setRevokingId(null);
    }
  };

  const confirmSignOutAll = async () => {
    if (accessToken === null) return;
    setSignOutAll('submitting');
    try {
      await client.signOutAllDevices(accessToken);
      if (!(await endSession())) setSignOutAll('idle');
    } catch (error) {
      if (!(await fail(error))) setSignOutAll('idle');
    }
  };

  const retry = () => {
    if (accessToken === null) return;
    setList({ status: 'loading' });
    void load(accessToken);
  };

  return (
    <div className="page devices">
      <header className="page-header page-header--with-status">
        <div>
          <p className="page-eyebrow">Account</p>
          <h1>Geräte</h1>
        </div>
        <button type="button" className="secondary-button" onClick={() => setSignOutAll('confirming')} disabled={signOutAll === 'submitting'}>
          Von allen Geräten abmelden
        </button>
      </header>

      {signOutAll !== 'idle' ? (
        <Surface className="devices-confirm">
          <div role="group" aria-label="Abmeldung bestätigen">
            <p>Alle Sitzungen werden beendet. Lokale Anrufhistorien bleiben erhalten. Geräte können sich mit einem neuen Code anmelden.</p>
            <div className="devices-actions">
              <Button onClick={confirmSignOutAll} disabled={signOutAll === 'submitting'}>
                Alle abmelden
              </Button>
              <button type="button" className="secondary-button" onClick={() => setSignOutAll('idle')} disabled={signOutAll === 'submitting'}>
                Abbrechen
              </button>
            </div>
          </div>
        </Surface>
      ) : null}

      {list.status === 'loading' ? (
        <p className="devices-message" role="status" aria-live="polite">
          Wird geladen
        </p>
      ) : null}

      {list.status === 'error' ? (
        <div className="devices-error">
          <p role="alert">{list.message}</p>
          <button type="button" className="secondary-button" onClick={retry}>
            Erneut laden
          </button>
        </div>
      ) : null}

      {list.status === 'ready' && list.devices.length === 0 ? <p className="devices-message">Keine Geräte</p> : null}

      {list.status === 'ready' && list.devices.length > 0 ? (
        <Surface className="devices-list">
          <ul>
            {list.devices.map((device) => {
              const platform = PLATFORM_LABELS[device.platform];
              const revoking = revokingId === device.id;
              return (
                <li key={device.id} className="devices-row">
                  <div className="devices-name">
                    <strong>{device.displayName ?? platform}</strong>
                    <span>
                      {platform} · {lastSeenFormat.format(new Date(device.lastSeenAt))}
                    </span>
                  </div>
                  <div className="devices-state">
                    <Status label={STATUS_LABELS[device.status]} tone={device.status === 'active' ? 'success' : 'neutral'} />
                    {device.isCurrent ? <span className="devices-current">Dieses Gerät</span> : null}
                  </div>
                  <div className="devices-actions">
                    {device.status === 'active' && confirmingId !== device.id ? (
                      <button type="button" className="secondary-button" onClick={() => setConfirmingId(device.id)}>
                        Widerrufen
                      </button>
                    ) : null}
                    {device.status === 'active' && confirmingId === device.id ? (
                      <>
                        <Button onClick={() => void revoke(device)} disabled={revoking}>
                          Bestätigen
                        </Button>
                        <button type="button" className="secondary-button" onClick={() => setConfirmingId(null)} disabled={revoking}>
                          Abbrechen
                        </button>
                      </>
                    ) : null}
                  </div>
                </li>
              );
            })}
          </ul>
        </Surface>
      ) : null}
    </div>
  );
}
