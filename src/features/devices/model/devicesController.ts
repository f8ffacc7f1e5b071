import type { DeviceSummary } from '@rir-cti/contracts/identity';
import { ObservableState } from '../../../shared/state/observableState';
import { DeviceApiError, type DeviceApiClient } from '../api/deviceApiClient';

export type DeviceListState = { status: 'loading' } | { status: 'ready'; devices: DeviceSummary[] } | { status: 'error'; message: string };
export type SignOutAllState = 'idle' | 'confirming' | 'submitting';

export type DevicesState = {
  readonly list: DeviceListState;
  // The access token the list belongs to; another one shows the list as loading.
  readonly listedFor: string | null;
  readonly confirmingId: string | null;
  readonly revokingId: string | null;
  readonly signOutAll: SignOutAllState;
};

export type DeviceCommands = Pick<DeviceApiClient, 'listDevices' | 'revokeDevice' | 'signOutAllDevices'>;

function rejectedToken(error: unknown): boolean {
  return error instanceof DeviceApiError && (error.code === 'AUTH_INVALID' || error.code === 'AUTH_REVOKED');
}

function failureText(error: unknown): string {
  if (error instanceof DeviceApiError && error.code === 'FORBIDDEN') return 'Keine Berechtigung';
  if (error instanceof DeviceApiError && error.code === 'RATE_LIMITED') return 'Später erneut versuchen';
  return 'Geräte konnten nicht geladen werden';
}

// The devices page's list and its revocations for the signed-in account. `clear` ends the local
// session; a rejected token calls it, and a failure of that sign-out leaves the session as it was.
export class DevicesController extends ObservableState<DevicesState> {
  private token: string | null = null;

  constructor(
    private readonly client: DeviceCommands,
    private readonly clear: () => Promise<void>,
  ) {
    super({ list: { status: 'loading' }, listedFor: null, confirmingId: null, revokingId: null, signOutAll: 'idle' });
  }

  // Loads the list of the token's account; after the returned cancel (another token, the page gone)
  // its answer is dropped.
  show(token: string | null): () => void {
    this.token = token;
    if (token === null) return () => undefined;
    let wanted = true;
    this.update({ list: { status: 'loading' }, listedFor: token });
    void this.load(token, () => wanted);
    return () => {
      wanted = false;
    };
  }

  retry(): void {
    if (this.token === null) return;
    this.update({ list: { status: 'loading' } });
    void this.load(this.token);
  }

  askRevoke(deviceId: string): void {
    this.update({ confirmingId: deviceId });
  }

  cancelRevoke(): void {
    this.update({ confirmingId: null });
  }

  async revoke(device: DeviceSummary): Promise<void> {
    const token = this.token;
    if (token === null) return;
    this.update({ revokingId: device.id });
    try {
      await this.client.revokeDevice(token, device.id);
      this.update({ confirmingId: null });
      if (device.isCurrent) await this.endSession();
      else await this.load(token);
    } catch (error) {
      await this.fail(error);
    } finally {
      this.update({ revokingId: null });
    }
  }

  askSignOutAll(): void {
    this.update({ signOutAll: 'confirming' });
  }

  cancelSignOutAll(): void {
    this.update({ signOutAll: 'idle' });
  }

  async confirmSignOutAll(): Promise<void> {
    const token = this.token;
    if (token === null) return;
    this.update({ signOutAll: 'submitting' });
    try {
      await this.client.signOutAllDevices(token);
      if (!(await this.endSession())) this.update({ signOutAll: 'idle' });
    } catch (error) {
      if (!(await this.fail(error))) this.update({ signOutAll: 'idle' });
    }
  }

  private async load(token: string, stillWanted: () => boolean = () => true): Promise<void> {
    try {
      const answer = await this.client.listDevices(token);
      if (stillWanted()) this.update({ list: { status: 'ready', devices: answer.devices } });
    } catch (error) {
      if (stillWanted()) await this.fail(error);
    }
  }

  // True when the failure ended the session.
  private async fail(error: unknown): Promise<boolean> {
    if (rejectedToken(error)) return this.endSession();
    this.update({ list: { status: 'error', message: failureText(error) } });
    return false;
  }

  private endSession(): Promise<boolean> {
    return this.clear().then(
      () => true,
      () => false,
    );
  }
}
