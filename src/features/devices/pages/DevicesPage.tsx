import type { DevicePlatform, DeviceStatus } from '@rir-cti/contracts/identity';
import { Button } from '@rir-cti/design-system/Button';
import { Status } from '@rir-cti/design-system/Status';
import { Surface } from '@rir-cti/design-system/Surface';
import { deviceApiClient, type DeviceApiClient } from '../api/deviceApiClient';
import { useDevices } from '../hooks/useDevices';
import './devices.css';

const PLATFORM_LABELS: Record<DevicePlatform, string> = { macos: 'macOS', windows: 'Windows', web: 'Web' };
const STATUS_LABELS: Record<DeviceStatus, string> = { active: 'Aktiv', signed_out: 'Abgemeldet', revoked: 'Widerrufen' };
const lastSeenFormat = new Intl.DateTimeFormat('de-DE', { dateStyle: 'medium', timeStyle: 'short' });

export default function DevicesPage({ client = deviceApiClient }: { client?: DeviceApiClient }) {
  const { list, confirmingId, revokingId, signOutAll, controller } = useDevices(client);

  return (
    <div className="page devices">
      <header className="page-header page-header--with-status">
        <div>
          <p className="page-eyebrow">Account</p>
          <h1>Geräte</h1>
        </div>
        <button type="button" className="secondary-button" onClick={() => controller.askSignOutAll()} disabled={signOutAll === 'submitting'}>
          Von allen Geräten abmelden
        </button>
      </header>

      {signOutAll !== 'idle' ? (
        <Surface className="devices-confirm">
          <div role="group" aria-label="Abmeldung bestätigen">
            <p>Alle Sitzungen werden beendet. Lokale Anrufhistorien bleiben erhalten. Geräte können sich mit einem neuen Code anmelden.</p>
            <div className="devices-actions">
              <Button onClick={() => void controller.confirmSignOutAll()} disabled={signOutAll === 'submitting'}>
                Alle abmelden
              </Button>
              <button type="button" className="secondary-button" onClick={() => controller.cancelSignOutAll()} disabled={signOutAll === 'submitting'}>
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
          <button type="button" className="secondary-button" onClick={() => controller.retry()}>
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
                      <button type="button" className="secondary-button" onClick={() => controller.askRevoke(device.id)}>
                        Widerrufen
                      </button>
                    ) : null}
                    {device.status === 'active' && confirmingId === device.id ? (
                      <>
                        <Button onClick={() => void controller.revoke(device)} disabled={revoking}>
                          Bestätigen
                        </Button>
                        <button type="button" className="secondary-button" onClick={() => controller.cancelRevoke()} disabled={revoking}>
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
