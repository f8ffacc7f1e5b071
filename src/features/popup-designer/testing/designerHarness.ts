import type { IntegrationWidgetGroup, PopupLayout } from '@rir-cti/popup-sdk/layout';
import { deferred } from '@rir-cti/contracts/testing/deferred';
import { ConfigurationDouble } from '../../../../tools/service-doubles/src/configuration';
import { PopupConfigurationsSection } from '../../../../tools/service-doubles/src/popup-configurations';
import type { FetchFunction } from '../../../shared/http/requestWithTimeout';
import type { BusinessConnectorSnapshot } from '../../../shared/provider-connections/businessConnectorRuntime';
import { PopupConfigurationApiClient } from '../api/popupConfigurationApiClient';
import { PopupConfigurationCloudAdapter } from '../api/popupConfigurationCloudAdapter';
import { storedSelection, type PopupLayoutStorePort } from '../api/popupLayoutStore';
import type { PopupPreviewCallbacks, PopupPreviewWindowPort } from '../api/popupPreviewWindow';
import type { DesignerSession } from '../model/popupCloudSync';
import { PopupDesignerController, type DesignerRuntime } from '../model/popupDesignerController';

export const ANNA = { userId: '0b9c3c57-4f5e-4c7e-9f4e-1d2a3b4c5d6e', tenantId: '1c9c3c57-4f5e-4c7e-9f4e-1d2a3b4c5d6e' };
export const ANNA_TOKEN = 'a'.repeat(43);
export const RENEWED_TOKEN = 'n'.repeat(43);

// The configuration double answering in process: the real client, adapter and mapping talk to it.
export function doubleFetch(double: ConfigurationDouble): FetchFunction {
  const [route] = double.routes();
  if (!route) throw new Error('the double has no route');
  return async (input, init) => {
    const url = new URL(input);
    const headers: Record<string, string> = {};
    for (const [key, value] of Object.entries((init?.headers ?? {}) as Record<string, string>)) headers[key.toLowerCase()] = value;
    const answer = await route({
      method: init?.method ?? 'GET',
      path: url.pathname,
      query: url.searchParams,
      headers,
      body: typeof init?.body === 'string' ? init.body : '',
    });
    if (!answer) return new Response(null, { status: 404 });
    const body = answer.status === 204 || answer.body === undefined ? null : answer.body instanceof Uint8Array ? answer.body : JSON.stringify(answer.body);
    return new Response(body as BodyInit | null, { status: answer.status, headers: { 'content-type': 'application/json', ...answer.headers } });
  };
}

export type FieldSpec = { id: string; label?: string; presentation?: string; defaultEnabled?: boolean; popularity?: number; catalogSection?: { id: string; label: string; order: number } };

export function snapshot(providerKey: string, fields: FieldSpec[], connected = true): BusinessConnectorSnapshot {
  return {
    providerKey,
    displayName: providerKey.toUpperCase(),
    connected,
    widgets: fields.map((field) => ({
      id: field.id,
      label: field.label ?? `Feld ${field.id}`,
      description: `Beschreibung ${field.id}`,
      presentation: field.presentation ?? 'text',
      popularity: field.popularity ?? 0,
      defaultEnabled: field.defaultEnabled ?? false,
      ...(field.catalogSection ? { catalogSection: field.catalogSection } : {}),
      value: { kind: 'computed', projectionKey: field.id },
    })),
  } as BusinessConnectorSnapshot;
}

// The business connector runtime as the designer sees it: deliveries at will, a hydration that
// completes when the test says so.
export class FakeRuntime implements DesignerRuntime {
  generation = 0;
  snapshots: readonly BusinessConnectorSnapshot[];
  ready = deferred<readonly BusinessConnectorSnapshot[]>();
  readyCalls = 0;
  private listeners = new Set<(snapshots: readonly BusinessConnectorSnapshot[]) => void>();

  constructor(initial: readonly BusinessConnectorSnapshot[]) {
    this.snapshots = initial;
  }

  subscribe(listener: (snapshots: readonly BusinessConnectorSnapshot[]) => void): () => void {
    this.listeners.add(listener);
    listener(this.snapshots);
    return () => this.listeners.delete(listener);
  }

  ensureReady(): Promise<readonly BusinessConnectorSnapshot[]> {
    this.readyCalls += 1;
    return this.ready.promise;
  }

  getAccountGeneration(): number {
    return this.generation;
  }

  publish(snapshots: readonly BusinessConnectorSnapshot[]): void {
    this.snapshots = snapshots;
    for (const listener of [...this.listeners]) listener(snapshots);
  }

  hydrate(snapshots: readonly BusinessConnectorSnapshot[]): void {
    this.publish(snapshots);
    this.ready.resolve(snapshots);
  }
}

export class FakeStore implements PopupLayoutStorePort {
  loadAnswer = deferred<PopupLayout | null>();
  // What reached the device file, as the store adapter selects it, and the mark beside it.
  saved: PopupLayout[] = [];
  syncMark: string | null = null;
  failSaves = false;
  isAvailable = () => true;
  load = async () => ({ layout: await this.loadAnswer.promise, syncMark: this.syncMark });
  save = async (layout: PopupLayout, groups: readonly IntegrationWidgetGroup[], syncMark: string | null) => {
    if (this.failSaves) throw new Error('POPUP_LAYOUT_WRITE_FAILED');
    this.saved.push(storedSelection(layout, groups));
    this.syncMark = syncMark;
  };
  // The device as the next visit finds it.
  reopened(): FakeStore {
    const next = new FakeStore();
    next.syncMark = this.syncMark;
    next.loadAnswer.resolve(this.last ?? null);
    return next;
  }
  get last(): PopupLayout | undefined {
    return this.saved.at(-1);
  }
}

export class FakePreview implements PopupPreviewWindowPort {
  callbacks: PopupPreviewCallbacks | null = null;
  published: PopupLayout[] = [];
  opened = 0;
  closed = 0;
  openFailure: unknown = null;
  private readyListeners = new Set<() => void>();
  isAvailable = () => true;
  open = async (layout: PopupLayout, callbacks: PopupPreviewCallbacks) => {
    if (this.openFailure) throw this.openFailure;
    this.opened += 1;
    this.callbacks = callbacks;
    this.published.push(layout);
  };
  close = async () => {
    this.closed += 1;
  };
  publish = async (layout: PopupLayout) => {
    this.published.push(layout);
  };
  subscribeToReady = (listener: () => void) => {
    this.readyListeners.add(listener);
    return () => this.readyListeners.delete(listener);
  };
  announceReady(): void {
    for (const listener of this.readyListeners) listener();
  }
}

export type DesignerHarness = {
  controller: PopupDesignerController;
  double: ConfigurationDouble;
  section: PopupConfigurationsSection;
  store: FakeStore;
  runtime: FakeRuntime;
  preview: FakePreview;
  refresh: ReturnType<typeof vi.fn<DesignerSession['refresh']>>;
  signIn(token?: string): void;
  // The service requests seen so far, as "METHOD path".
  requests(): string[];
};

// A later visit passes the earlier one's double and reopened store.
export function designerHarness(
  options: { initialSnapshots?: readonly BusinessConnectorSnapshot[]; tokens?: Record<string, typeof ANNA>; double?: ConfigurationDouble; store?: FakeStore } = {},
): DesignerHarness {
  const tokens = options.tokens ?? { [ANNA_TOKEN]: ANNA, [RENEWED_TOKEN]: ANNA };
  const double = options.double ?? new ConfigurationDouble((token) => tokens[token] ?? null);
  const cloud = new PopupConfigurationCloudAdapter(new PopupConfigurationApiClient('http://127.0.0.1:3105', doubleFetch(double)));
  const store = options.store ?? new FakeStore();
  const runtime = new FakeRuntime(options.initialSnapshots ?? []);
  const preview = new FakePreview();
  const controller = new PopupDesignerController({ store, cloud, preview, runtime, providerMarks: () => [] });
  const refresh = vi.fn<DesignerSession['refresh']>(() => Promise.resolve({ userId: ANNA.userId, accessToken: RENEWED_TOKEN }));
  controller.start();
  return {
    controller,
    double,
    section: double.section(PopupConfigurationsSection),
    store,
    runtime,
    preview,
    refresh,
    signIn: (token = ANNA_TOKEN) => controller.setSession({ userId: ANNA.userId, accessToken: token, refresh }),
    requests: () => double.requests().map((request) => `${request.method} ${request.path}${request.query ? `?${request.query}` : ''}`),
  };
}

// Lets every pending answer arrive (the in-process double answers without timers).
export async function settle(): Promise<void> {
  for (let turn = 0; turn < 30; turn += 1) await vi.advanceTimersByTimeAsync(0);
}
