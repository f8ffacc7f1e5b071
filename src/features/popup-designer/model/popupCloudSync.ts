import type { IntegrationWidgetGroup, PopupLayout } from '@rir-cti/popup-sdk/layout';
import type { CloudPopupBaseline, CloudPopupSnapshot, PopupConfigurationCloudPort } from '../api/popupConfigurationCloudAdapter';
import { PopupConfigurationApiError } from '../api/popupConfigurationApiClient';
import { cloudPopupDefinitionFingerprint, toCloudPopupDefinition } from '../api/popupConfigurationMapping';

export const CLOUD_SYNC_DELAY_MILLISECONDS = 450;

export type CloudSyncState =
  | { readonly status: 'disabled' | 'synced' | 'saving' | 'offline' }
  | { readonly status: 'conflict'; readonly local: PopupLayout; readonly remote: CloudPopupSnapshot };

export type DesignerSessionGrant = { readonly userId: string; readonly accessToken: string };

// The signed-in user as the designer sees it; null outside a session.
export type DesignerSession = DesignerSessionGrant & {
  // Renews the session; null when nobody is signed in any more.
  refresh(): Promise<DesignerSessionGrant | null>;
};

// What the cloud sync reads and changes of the designer that holds it.
export type CloudSyncHost = {
  disposed(): boolean;
  // The device store and the catalog have answered, so a load knows what it would replace.
  loadable(): boolean;
  layout(): PopupLayout;
  groups(): readonly IntegrationWidgetGroup[];
  // Puts a layout from the cloud in place, with nothing to undo.
  replaceLayout(layout: PopupLayout): void;
  saveDevice(): void;
  setCloud(cloud: CloudSyncState): void;
};

// What the personal templates learn from the sync, and how they hold it off.
export type CloudSyncTemplates = {
  cloudLoaded(): void;
  baselineSaved(baseline: CloudPopupBaseline): void;
  cloudForgotten(): void;
  // A template operation saves the current layout itself.
  holdsSync(): boolean;
};

type Timer = ReturnType<typeof setTimeout>;

const isConflict = (error: unknown) => error instanceof PopupConfigurationApiError && error.code === 'CONFLICT';
const isAuthInvalid = (error: unknown) => error instanceof PopupConfigurationApiError && error.code === 'AUTH_INVALID';

// A short digest of a cloud definition: enough to tell on a later visit whether the cloud moved on.
function definitionDigest(baseline: CloudPopupBaseline): string {
  const text = cloudPopupDefinitionFingerprint(baseline.definition);
  let low = 0x811c9dc5;
  let high = 0x9747b28c;
  for (let index = 0; index < text.length; index += 1) {
    const unit = text.charCodeAt(index);
    low = Math.imul(low ^ unit, 0x01000193);
    high = Math.imul(high ^ unit, 0x5bd1e995) ^ (high >>> 15);
  }
  return `${(high >>> 0).toString(16).padStart(8, '0')}${(low >>> 0).toString(16).padStart(8, '0')}`;
}

// The device layout's mark of edits the cloud has not taken: whose they are and the cloud state
// they were made on (null when the cloud had not answered).
type DeviceSyncMark = { readonly version: 1; readonly userId: string; readonly cloud: string | null };

function readSyncMark(text: string | null): DeviceSyncMark | null {
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value !== 'object' || value === null) return null;
    const { version, userId, cloud } = value as Record<string, unknown>;
    if (version !== 1 || typeof userId !== 'string' || (cloud !== null && typeof cloud !== 'string')) return null;
    return { version, userId, cloud };
  } catch {
    return null;
  }
}

function fingerprintOf(layout: PopupLayout, baseline: CloudPopupBaseline | null): string | null {
  try {
    return cloudPopupDefinitionFingerprint(toCloudPopupDefinition(layout, baseline?.definition ?? null));
  } catch {
    return null;
  }
}

// The designer's layout in the cloud: one load per signed-in user and retry, edits saved after a
// pause and one at a time, a conflict with another device left to the user, and the device's mark
// of edits the cloud has not taken yet. Every answer of a superseded load (`epoch`) is dropped.
export class PopupCloudSync {
  private session: DesignerSession | null = null;
  private retryCounter = 0;
  private loadedKey: string | null = null;
  private cloudEpoch = 0;
  private cloudReady = false;
  private currentBaseline: CloudPopupBaseline | null = null;
  private lastSyncedFingerprint: string | null = null;
  private waiting: PopupLayout | null = null;
  private flushing = false;
  private conflictBlocked = false;
  private syncTimer: Timer | null = null;
  private editedSinceCloudState = false;
  // The mark the device layout came with, kept on every save until a cloud load decides on it.
  private carriedMark: { readonly text: string; readonly mark: DeviceSyncMark } | null = null;
  private deviceMarkWritten = false;

  constructor(
    private readonly cloud: PopupConfigurationCloudPort,
    private readonly host: CloudSyncHost,
    private readonly templates: CloudSyncTemplates,
  ) {}

  get epoch(): number {
    return this.cloudEpoch;
  }

  get baseline(): CloudPopupBaseline | null {
    return this.currentBaseline;
  }

  // Whether the layout under this baseline is the one last synced with the cloud.
  isSyncedLayout(layout: PopupLayout, baseline: CloudPopupBaseline): boolean {
    return fingerprintOf(layout, baseline) === this.lastSyncedFingerprint;
  }

  dispose(): void {
    this.cloudEpoch += 1;
    this.clearSyncTimer();
  }

  setSession(session: DesignerSession | null): void {
    this.session = session;
    this.evaluateLoad();
  }

  retry(): void {
    this.retryCounter += 1;
    this.evaluateLoad();
  }

  noteEdit(): void {
    this.editedSinceCloudState = true;
  }

  // --- session --------------------------------------------------------------------------------

  // Without a session the call fails at once; an expired token is renewed once and the call repeated.
  async withSession<T>(operation: (accessToken: string) => Promise<T>): Promise<T> {
    const session = this.session;
    if (!session) throw new PopupConfigurationApiError('AUTH_INVALID');
    try {
      return await operation(session.accessToken);
    } catch (error) {
      if (!isAuthInvalid(error)) throw error;
      const renewed = await session.refresh().catch(() => null);
      if (!renewed) throw error;
      // Later calls use the new token at once, before the page hands the new session over.
      if (this.session === session && renewed.userId === session.userId) this.session = { ...session, accessToken: renewed.accessToken };
      return operation(renewed.accessToken);
    }
  }

  // --- the device's mark ----------------------------------------------------------------------

  carryDeviceMark(text: string | null): void {
    const mark = readSyncMark(text);
    if (mark !== null && text !== null) this.carriedMark = { text, mark };
  }

  deviceMarkSaved(written: boolean): void {
    this.deviceMarkWritten = written;
  }

  // Edits the cloud has not taken stay marked on the device, so a later visit synchronises them up
  // instead of replacing them with the cloud's layout.
  deviceSyncMark(): string | null {
    if (this.carriedMark !== null) return this.carriedMark.text;
    const session = this.session;
    if (session === null || !this.hasUnsyncedEdits()) return null;
    const mark: DeviceSyncMark = {
      version: 1,
      userId: session.userId,
      cloud: this.currentBaseline === null ? null : definitionDigest(this.currentBaseline),
    };
    return JSON.stringify(mark);
  }

  // --- loading --------------------------------------------------------------------------------

  // A load runs once per signed-in user and retry; a renewed token for the same user is no reason.
  evaluateLoad(): void {
    if (this.host.disposed()) return;
    const ready = this.host.loadable() && this.session !== null;
    const key = ready && this.session ? `${this.session.userId}#${this.retryCounter}` : null;
    if (key === this.loadedKey) return;
    const sameUser = key !== null && this.loadedKey !== null && this.loadedKey.split('#')[0] === key.split('#')[0];
    this.loadedKey = key;
    this.cloudEpoch += 1;
    if (key === null) {
      this.forget();
      return;
    }
    if (!sameUser) this.forget();
    const epoch = this.cloudEpoch;
    const previousBaseline = sameUser ? this.currentBaseline : null;
    const userId = this.session?.userId;
    this.withSession((token) => this.cloud.load(token, this.host.groups(), this.host.layout())).then(
      (snapshot) => {
        if (epoch !== this.cloudEpoch) return;
        // A mark of this user from an earlier visit: its edits count as made here, on the cloud state it names.
        const carried = this.carriedMark?.mark ?? null;
        this.carriedMark = null;
        const own = carried !== null && carried.userId === userId;
        if (own) this.editedSinceCloudState = true;
        this.loaded(snapshot, previousBaseline, own ? carried.cloud : null);
      },
      () => {
        if (epoch !== this.cloudEpoch) return;
        this.cloudReady = false;
        this.host.setCloud({ status: 'offline' });
      },
    );
  }

  private forget(): void {
    this.currentBaseline = null;
    this.lastSyncedFingerprint = null;
    this.waiting = null;
    this.conflictBlocked = false;
    this.cloudReady = false;
    this.clearSyncTimer();
    this.templates.cloudForgotten();
  }

  // Edits made here that the cloud has not taken yet.
  private hasUnsyncedEdits(): boolean {
    if (!this.editedSinceCloudState) return false;
    const local = fingerprintOf(this.host.layout(), this.currentBaseline);
    return local === null || local !== this.lastSyncedFingerprint;
  }

  // The effective configuration replaces the local layout, unless edits here are not synced yet:
  // then they are saved on top of an unchanged cloud state, or the user chooses.
  private loaded(snapshot: CloudPopupSnapshot, previousBaseline: CloudPopupBaseline | null, previousDigest: string | null): void {
    if (!this.hasUnsyncedEdits()) {
      this.applySnapshot(snapshot);
      this.templates.cloudLoaded();
      return;
    }
    const remote = cloudPopupDefinitionFingerprint(snapshot.baseline.definition);
    const unchanged =
      (previousBaseline !== null && cloudPopupDefinitionFingerprint(previousBaseline.definition) === remote) ||
      (previousBaseline === null && previousDigest !== null && definitionDigest(snapshot.baseline) === previousDigest);
    const local = this.host.layout();
    this.currentBaseline = snapshot.baseline;
    this.cloudReady = true;
    this.conflictBlocked = false;
    this.lastSyncedFingerprint = fingerprintOf(snapshot.layout, snapshot.baseline);
    const localFingerprint = fingerprintOf(local, snapshot.baseline);
    if (unchanged || localFingerprint === this.lastSyncedFingerprint) {
      this.host.setCloud({ status: 'synced' });
      if (localFingerprint !== this.lastSyncedFingerprint) this.queue(local);
    } else {
      this.block(local, snapshot);
    }
    this.templates.cloudLoaded();
  }

  // "Cloud-Version verwenden", a selected template and a reload after a deletion all end here.
  applySnapshot(snapshot: CloudPopupSnapshot): void {
    this.currentBaseline = snapshot.baseline;
    this.lastSyncedFingerprint = fingerprintOf(snapshot.layout, snapshot.baseline);
    this.conflictBlocked = false;
    this.waiting = null;
    this.cloudReady = true;
    this.editedSinceCloudState = false;
    this.clearSyncTimer();
    this.host.replaceLayout(snapshot.layout);
    this.host.saveDevice();
    this.host.setCloud({ status: 'synced' });
  }

  // What a save answered: the cloud now holds `layout` under `baseline`.
  recordSaved(layout: PopupLayout, baseline: CloudPopupBaseline): void {
    this.currentBaseline = baseline;
    this.templates.baselineSaved(baseline);
    this.lastSyncedFingerprint = fingerprintOf(layout, baseline);
  }

  private block(local: PopupLayout, remote: CloudPopupSnapshot): void {
    this.conflictBlocked = true;
    this.waiting = null;
    this.clearSyncTimer();
    this.host.setCloud({ status: 'conflict', local, remote });
  }

  // --- synchronising --------------------------------------------------------------------------

  layoutChanged(): void {
    if (!this.cloudReady || this.currentBaseline === null || this.conflictBlocked) return;
    const fingerprint = fingerprintOf(this.host.layout(), this.currentBaseline);
    if (fingerprint === null) {
      // More than the cloud can carry: editing goes on, the sync pauses.
      this.clearSyncTimer();
      this.host.setCloud({ status: 'offline' });
      return;
    }
    if (fingerprint === this.lastSyncedFingerprint) {
      this.clearSyncTimer();
      return;
    }
    this.clearSyncTimer();
    this.syncTimer = setTimeout(() => {
      this.syncTimer = null;
      this.queue(this.host.layout());
    }, CLOUD_SYNC_DELAY_MILLISECONDS);
  }

  // A template operation takes over: what waits to be saved is dropped, it saves the layout itself.
  dropWaiting(): void {
    this.waiting = null;
    this.clearSyncTimer();
  }

  private clearSyncTimer(): void {
    if (this.syncTimer !== null) clearTimeout(this.syncTimer);
    this.syncTimer = null;
  }

  private queue(layout: PopupLayout): void {
    if (this.host.disposed() || this.templates.holdsSync()) return;
    this.waiting = layout;
    void this.flush();
  }

  private async flush(): Promise<void> {
    if (this.flushing || this.conflictBlocked) return;
    this.flushing = true;
    const epoch = this.cloudEpoch;
    try {
      while (this.waiting !== null && !this.conflictBlocked && epoch === this.cloudEpoch) {
        const layout = this.waiting;
        this.waiting = null;
        const baseline = this.currentBaseline;
        if (baseline === null) break;
        this.host.setCloud({ status: 'saving' });
        try {
          const saved = await this.withSession((token) => this.cloud.save(token, baseline, layout));
          if (epoch !== this.cloudEpoch) break;
          this.recordSaved(layout, saved);
          this.host.setCloud({ status: 'synced' });
          // The device's mark is done with once the cloud holds what it marked.
          if (this.deviceMarkWritten && this.deviceSyncMark() === null) this.host.saveDevice();
        } catch (error) {
          if (epoch !== this.cloudEpoch) break;
          if (isConflict(error)) await this.conflictFor(layout, epoch);
          else this.host.setCloud({ status: 'offline' });
          break;
        }
      }
    } finally {
      this.flushing = false;
    }
    // A layout queued meanwhile (or left by a superseded flush) goes next, under the current state.
    if (this.waiting !== null && !this.conflictBlocked) void this.flush();
  }

  private async conflictFor(layout: PopupLayout, epoch: number): Promise<void> {
    try {
      const remote = await this.withSession((token) => this.cloud.load(token, this.host.groups(), layout));
      if (epoch === this.cloudEpoch) this.block(layout, remote);
    } catch {
      if (epoch === this.cloudEpoch) this.host.setCloud({ status: 'offline' });
    }
  }

  useCloudVersion(conflict: CloudSyncState): void {
    if (conflict.status !== 'conflict') return;
    this.applySnapshot(conflict.remote);
  }

  // The save carries the remote revisions, so it lands on top of the other device's change.
  keepMyVersion(conflict: CloudSyncState): void {
    if (conflict.status !== 'conflict') return;
    this.currentBaseline = conflict.remote.baseline;
    this.conflictBlocked = false;
    this.host.setCloud({ status: 'saving' });
    this.queue(conflict.local);
  }
}
