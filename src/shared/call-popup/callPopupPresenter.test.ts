import { defaultPopupLayout, layoutForTemplate } from '@rir-cti/popup-sdk/layout';
import { CallDeliveryBridge, NativeDeliveryControl, RELAY_MESSAGE_EVENT } from '../call-delivery/callDeliveryBridge';
import { CallDeliveryRuntime } from '../call-delivery/callDeliveryRuntime';
import {
  withoutBusinessConnectors,
  type BusinessConnectorSnapshotView,
  type BusinessContactTargetView,
  type CallerLookupProjectionView,
  type CallerResolutionPort,
} from '../contacts/callerResolution';
import { installFakeShell, type FakeShell } from '../shell/testing/fakeShell';
import { WINDOW_DESTROYED_EVENT, WINDOW_MOVED_EVENT } from '../shell/windowOperations';
import { CALLER, callMessage, uuid } from './testing/callPopupFixtures';
import {
  CALL_POPUP_BUSINESS_SAVE_REQUEST_EVENT,
  CALL_POPUP_BUSINESS_SAVE_RESULT_EVENT,
  CALL_POPUP_CONTACT_SAVED_EVENT,
  CALL_POPUP_MESSAGE_EVENT,
  CALL_POPUP_READY_EVENT,
  type CallPopupRenderState,
} from './callPopupContract';
import { CallPopupPresenter, type CallPopupPresenterPorts } from './callPopupPresenter';
import { catalogDesktopCallSurface, popupDefaultPlacementForProvider } from './popupWindowPlacement';

const message = callMessage;

type Answer = (args: Record<string, unknown>) => unknown;

type Options = {
  layouts?: unknown[];
  localContact?: { phoneNumber: string; displayName: string } | null | 'fail';
  localCapture?: boolean;
  businessCapture?: boolean;
  preference?: Record<string, unknown>;
  readyOnCreate?: boolean;
  existingWindow?: boolean;
  answers?: Record<string, Answer>;
};

const KNOWN = { phoneNumber: CALLER, displayName: 'Anna Beispiel' };

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.uninstall();
  shell = null;
  vi.useRealTimers();
});
beforeEach(() => {
  vi.useFakeTimers();
});

async function flush() {
  for (let round = 0; round < 60; round += 1) await Promise.resolve();
}

function harness(options: Options = {}, ports: Partial<CallPopupPresenterPorts> = {}) {
  const windows = new Set<string>(options.existingWindow ? ['call-popup'] : []);
  const settings = { ...options };
  let layoutLoads = 0;
  const fake = installFakeShell({
    answers: {
      load_popup_layout: () => {
        const layouts = settings.layouts ?? [null];
        return layouts[Math.min(layoutLoads++, layouts.length - 1)];
      },
      lookup_local_contact: () => {
        if (settings.localContact === 'fail') throw 'LOCAL_CONTACT_READ_FAILED';
        return settings.localContact ?? null;
      },
      get_unknown_caller_capture_preference: () => ({ specVersion: '1.0', enabled: settings.localCapture ?? false }),
      get_unknown_caller_business_capture_preference: () => ({ specVersion: '1.0', enabled: settings.businessCapture ?? false }),
      get_contact_destination_preference: () => settings.preference ?? { specVersion: '1.0', mode: 'automatic' },
      'plugin:window|get_all_windows': () => ['main', ...windows],
      'plugin:webview|create_webview_window': (args) => {
        const label = String(args.label);
        windows.add(label);
        void Promise.resolve().then(() => {
          fake.dispatch('vir://window/created', { label });
          if (settings.readyOnCreate !== false) fake.dispatch(CALL_POPUP_READY_EVENT, 'call-popup');
        });
        return null;
      },
      restore_popup_window_placement: () => true,
      save_popup_window_placement: () => null,
      'plugin:window|set_size': () => null,
      'plugin:window|show': () => null,
      'plugin:window|close': (args) => {
        const label = String(args.label);
        windows.delete(label);
        void Promise.resolve().then(() => fake.dispatch(WINDOW_DESTROYED_EVENT, { label }));
        return null;
      },
      'plugin:window|destroy': (args) => {
        windows.delete(String(args.label));
        return null;
      },
      ...options.answers,
    },
  });
  shell = fake;
  const presenter = new CallPopupPresenter({ runtime: withoutBusinessConnectors, defaultPlacement: () => null, ...ports });
  const calls = (command: string) => fake.invocations.filter((call) => call.command === command);
  const emittedTo = (event: string) => calls('plugin:event|emit_to').filter((call) => call.args.event === event);
  const shown = () => emittedTo(CALL_POPUP_MESSAGE_EVENT).map((call) => call.args.payload as CallPopupRenderState);
  const results = () => emittedTo(CALL_POPUP_BUSINESS_SAVE_RESULT_EVENT).map((call) => call.args.payload);
  const sizes = () => calls('plugin:window|set_size').map((call) => ({ width: call.args.width, height: call.args.height }));
  const commandsSince = (mark: number) => fake.invocations.slice(mark).map((call) => call.command);
  const closeByUser = async () => {
    windows.delete('call-popup');
    fake.dispatch(WINDOW_DESTROYED_EVENT, { label: 'call-popup' });
    await flush();
  };
  return { fake, presenter, settings, windows, calls, shown, results, sizes, commandsSince, closeByUser };
}

const personWidget = { id: 'name', label: 'Name', description: 'Name des Kontakts', presentation: 'person', defaultEnabled: true };

function snapshot(providerKey: string, widgets: BusinessConnectorSnapshotView['widgets'] = [personWidget]): BusinessConnectorSnapshotView {
  return { providerKey, displayName: providerKey.toUpperCase(), connected: true, widgets };
}

function connectors(
  snapshots: BusinessConnectorSnapshotView[],
  answers: Record<string, CallerLookupProjectionView | 'fail'>,
  targets: BusinessContactTargetView[] = [],
) {
  return {
    ensureSelectedWidgets: vi.fn<CallerResolutionPort['ensureSelectedWidgets']>(() => Promise.resolve(snapshots)),
    resolveCaller: vi.fn<CallerResolutionPort['resolveCaller']>(({ providerKey }) => {
      const answer = answers[providerKey];
      return answer === 'fail' || answer === undefined ? Promise.reject(new Error('BUSINESS_CONNECTOR_OPERATION_FAILED')) : Promise.resolve(answer);
    }),
    contactCreateTargets: vi.fn<CallerResolutionPort['contactCreateTargets']>(() => Promise.resolve(targets)),
    createContact: vi.fn<CallerResolutionPort['createContact']>(() => Promise.resolve({ outcome: 'created', recordReference: 'r-1' })),
  } satisfies CallerResolutionPort;
}

const NOT_FOUND: CallerLookupProjectionView = { status: 'not-found', widgets: [] };
const TWO_CANDIDATES: CallerLookupProjectionView = {
  status: 'ambiguous',
  widgets: [],
  candidates: [
    { recordReference: 'a', widgets: [{ widgetId: 'name', value: 'Anna Alpha' }] },
    { recordReference: 'b', widgets: [{ widgetId: 'name', value: 'Berta Beta' }] },
  ],
};

describe('publishing the messages of a call', () => {
  it.each([
    ['an equal sequence is processed again', 3, true],
    ['a lower sequence is passed over without any IPC call', 2, false],
  ])('%s', async (_name, sequence, processed) => {
    const h = harness({ localContact: KNOWN });
    await h.presenter.publish(message({ sequence: 3 }));
    const mark = h.fake.invocations.length;
    await h.presenter.publish(message({ sequence, status: 'answered' }));
    if (processed) expect(h.shown()).toHaveLength(2);
    else expect(h.commandsSince(mark)).toEqual([]);
  });

  it('looks a call up once for ten messages and keeps the layout of the first', async () => {
    const stored = layoutForTemplate('compact');
    const later = layoutForTemplate('service');
    const runtime = connectors([snapshot('hubspot')], { hubspot: NOT_FOUND });
    const h = harness({ localContact: KNOWN, layouts: [stored, later] }, { runtime });
    await Promise.all(Array.from({ length: 10 }, (_, index) => h.presenter.publish(message({ sequence: index + 1 }))));
    expect(runtime.ensureSelectedWidgets).toHaveBeenCalledTimes(1);
    expect(runtime.resolveCaller).toHaveBeenCalledTimes(1);
    expect(h.calls('lookup_local_contact')).toHaveLength(1);
    expect(h.calls('load_popup_layout')).toHaveLength(10);
    expect(h.calls('plugin:webview|create_webview_window')).toHaveLength(1);
    expect(new Set(h.shown().map((state) => state.layout.templateId))).toEqual(new Set(['compact']));
    expect(h.shown().at(-1)?.message.envelope.data.sequence).toBe(10);
  });

  it('creates the window hidden and without the keyboard, with its options, places, sizes, sends and then shows it', async () => {
    const h = harness({ localContact: KNOWN });
    await h.presenter.publish(message());
    expect(h.fake.commands().filter((command) => !command.startsWith('plugin:event|listen') && !command.startsWith('get_') && command !== 'lookup_local_contact')).toEqual([
      'load_popup_layout',
      'plugin:window|get_all_windows',
      'plugin:webview|create_webview_window',
      'restore_popup_window_placement',
      'plugin:window|set_size',
      'plugin:event|emit_to',
      'plugin:window|show',
    ]);
    expect(h.calls('plugin:webview|create_webview_window')[0]?.args).toEqual({
      label: 'call-popup',
      url: '/call-popup',
      title: 'Anruf',
      width: 400,
      height: 430,
      minWidth: 300,
      minHeight: 240,
      maxWidth: 720,
      maxHeight: 840,
      alwaysOnTop: true,
      center: true,
      resizable: true,
      visible: false,
      focus: false,
    });
    expect(h.shown()[0]?.contact).toEqual({ status: 'known', displayName: 'Anna Beispiel' });
  });

  it('rejects outside the desktop shell', async () => {
    const presenter = new CallPopupPresenter();
    await expect(presenter.publish(message())).rejects.toThrow('EDGE_RUNTIME_UNAVAILABLE');
  });
});

describe('closing a known pop-up', () => {
  it('closes 4,000 ms after the call ended, saving the position first', async () => {
    const h = harness({ localContact: KNOWN });
    await h.presenter.publish(message({ status: 'ended' }));
    const mark = h.fake.invocations.length;
    await vi.advanceTimersByTimeAsync(3_999);
    expect(h.commandsSince(mark)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    expect(h.commandsSince(mark)).toEqual(['save_popup_window_placement', 'plugin:window|close']);
  });

  it('keeps the window for a new call that arrives within the 4,000 ms', async () => {
    const h = harness({ localContact: KNOWN });
    await h.presenter.publish(message({ status: 'ended' }));
    await vi.advanceTimersByTimeAsync(2_000);
    await h.presenter.publish(message({ callId: 'call-2' }));
    await vi.advanceTimersByTimeAsync(10_000);
    await flush();
    expect(h.calls('plugin:window|close')).toEqual([]);
    expect(h.shown().at(-1)?.message.envelope.data.callId).toBe('call-2');
  });

  it('keeps the window open when the position cannot be saved, and lets close fail', async () => {
    const h = harness({ localContact: KNOWN, answers: { save_popup_window_placement: () => Promise.reject('POPUP_PLACEMENT_WRITE_FAILED') } });
    await h.presenter.publish(message());
    await expect(h.presenter.close()).rejects.toMatchObject({ code: 'POPUP_PLACEMENT_WRITE_FAILED' });
    expect(h.calls('plugin:window|close')).toEqual([]);
  });

  it('saves the position 160 ms after the last move', async () => {
    const h = harness({ localContact: KNOWN });
    await h.presenter.publish(message());
    for (let move = 0; move < 3; move += 1) {
      h.fake.dispatch(WINDOW_MOVED_EVENT, { label: 'call-popup', x: move, y: move });
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(h.calls('save_popup_window_placement')).toEqual([]);
    await vi.advanceTimersByTimeAsync(60);
    expect(h.calls('save_popup_window_placement')).toHaveLength(1);
  });
});

describe('deciding who calls', () => {
  it.each([
    ['a layout of 430', 430, 478],
    ['a layout of 800', 800, 840],
  ])('offers two candidates with %s in a window 48 higher, at most 840', async (_name, heightPx, windowHeight) => {
    const runtime = connectors([snapshot('hubspot'), snapshot('superchat')], { hubspot: TWO_CANDIDATES, superchat: NOT_FOUND });
    const h = harness({ layouts: [{ ...defaultPopupLayout, heightPx }] }, { runtime });
    await h.presenter.publish(message());
    expect(h.sizes().at(-1)).toEqual({ width: 400, height: windowHeight });
    const state = h.shown()[0];
    expect(state?.contact).toEqual({ status: 'multiple', candidateCount: 2 });
    expect(state?.candidates?.map((candidate) => candidate.displayName)).toEqual(['Anna Alpha', 'Berta Beta']);
    expect(state?.values['hubspot.name']?.value).toBe('Anna Alpha');
  });

  it.each([
    ['one provider ambiguous and another failed', { hubspot: TWO_CANDIDATES, superchat: 'fail' as const }],
    ['a failed provider and nothing found locally', { hubspot: NOT_FOUND, superchat: 'fail' as const }],
  ])('shows nothing with %s, whatever the switches', async (_name, answers) => {
    const runtime = connectors([snapshot('hubspot'), snapshot('superchat')], answers);
    const h = harness({ localCapture: true, businessCapture: true }, { runtime });
    await h.presenter.publish(message());
    expect(h.calls('plugin:webview|create_webview_window')).toEqual([]);
    expect(h.shown()).toEqual([]);
  });

  it('asks every connected provider for its identity field and merges the values of a resolved one', async () => {
    const runtime = connectors([snapshot('hubspot'), snapshot('superchat')], {
      hubspot: { status: 'resolved', recordReference: 'r', widgets: [{ widgetId: 'name', value: 'Anna Beispiel' }] },
      superchat: NOT_FOUND,
    });
    const h = harness({}, { runtime });
    await h.presenter.publish(message());
    expect(runtime.resolveCaller.mock.calls.map(([input]) => input)).toEqual([
      { providerKey: 'hubspot', phoneNumber: CALLER, widgetIds: ['name'] },
      { providerKey: 'superchat', phoneNumber: CALLER, widgetIds: ['name'] },
    ]);
    expect(h.shown()[0]?.contact).toEqual({ status: 'known', displayName: 'Anna Beispiel' });
    expect(h.calls('lookup_local_contact')).toEqual([]);
  });

  it('cuts oversized connector values to the pop-up bounds instead of failing', async () => {
    const long = 'x'.repeat(5_000);
    const runtime = connectors([snapshot('hubspot', [personWidget, { id: 'notes', label: 'Notiz', description: 'Notiz', presentation: 'note', defaultEnabled: true }])], {
      hubspot: {
        status: 'resolved',
        widgets: [
          { widgetId: 'name', value: `Anna ${long}` },
          {
            widgetId: 'notes',
            label: long,
            value: long,
            activities: Array.from({ length: 5 }, () => ({ kind: 'note', title: long, occurredAt: '2026-08-05T09:00:00Z' })),
          },
        ],
      },
    });
    const h = harness({}, { runtime });
    await h.presenter.publish(message());
    const state = h.shown()[0];
    expect(state?.values['hubspot.notes']?.value).toHaveLength(2_000);
    expect(state?.values['hubspot.notes']?.label).toHaveLength(80);
    expect(state?.values['hubspot.notes']?.activities?.map((activity) => activity.title.length)).toEqual([180, 180, 180]);
    // The name is taken from the fitted value.
    expect(state?.contact.status === 'known' ? state.contact.displayName?.length : 0).toBe(2_000);
  });

  it('decides from the local book alone when the connectors cannot be made ready', async () => {
    const runtime = connectors([], {});
    runtime.ensureSelectedWidgets.mockRejectedValue(new Error('BUSINESS_CONNECTOR_ACCOUNT_CHANGED'));
    const h = harness({ localContact: KNOWN }, { runtime });
    await h.presenter.publish(message());
    expect(h.shown()[0]?.contact).toEqual({ status: 'known', displayName: 'Anna Beispiel' });
  });

  it('looks a call up anew once the 501st call has pushed its decision out', async () => {
    const runtime = connectors([], {});
    const h = harness({}, { runtime });
    for (let index = 0; index <= 500; index += 1) await h.presenter.publish(message({ callId: `call-${index}` }));
    expect(runtime.ensureSelectedWidgets).toHaveBeenCalledTimes(501);
    await h.presenter.publish(message({ callId: 'call-500', sequence: 2 }));
    expect(runtime.ensureSelectedWidgets).toHaveBeenCalledTimes(501);
    await h.presenter.publish(message({ callId: 'call-0', sequence: 2 }));
    expect(runtime.ensureSelectedWidgets).toHaveBeenCalledTimes(502);
  });
});

describe('capturing an unknown caller', () => {
  const hubspotTarget = { providerKey: 'hubspot', displayName: 'HubSpot', optionalFields: ['company-name'] };
  const business = (providerKey: string) => ({ specVersion: '1.0', mode: 'business', providerKey });

  it.each([
    ['the local switch and a writable business destination give the business form', { localCapture: true, preference: business('hubspot') }, 'inbound', { width: 480, height: 620 }, 'business'],
    ['a business destination that is not writable gives nothing', { businessCapture: true, preference: business('lexware') }, 'inbound', null, null],
    ['automatic without writable targets gives the local form', { businessCapture: true, preference: { specVersion: '1.0', mode: 'automatic' } }, 'inbound', { width: 420, height: 430 }, 'local'],
    ['both switches off give nothing', { preference: business('hubspot') }, 'inbound', null, null],
    ['an outbound call gives nothing', { localCapture: true, businessCapture: true }, 'outbound', null, null],
  ] as const)('%s', async (_name, options, direction, size, mode) => {
    const preference: { mode?: string } | undefined = 'preference' in options ? options.preference : undefined;
    const targets = preference?.mode === 'automatic' ? [] : [hubspotTarget];
    const h = harness({ ...options }, { runtime: connectors([], {}, targets) });
    await h.presenter.publish(message({ direction }));
    if (size === null) {
      expect(h.shown()).toEqual([]);
      return;
    }
    expect(h.sizes()).toEqual([size]);
    expect(h.calls('plugin:webview|create_webview_window')[0]?.args.title).toBe('Kontakt ergänzen');
    const contact = h.shown()[0]?.contact;
    expect(contact?.status === 'unknown' && contact.capture.mode).toBe(mode);
    expect(contact).toMatchObject({ phase: 'during_call', phoneNumber: CALLER });
  });

  it('suppresses a call whose capture form was closed, and brings a closed known pop-up back', async () => {
    const capture = harness({ localCapture: true });
    await capture.presenter.publish(message());
    await capture.closeByUser();
    await capture.presenter.publish(message({ sequence: 2, status: 'ended' }));
    expect(capture.shown()).toHaveLength(1);
    capture.fake.uninstall();

    const known = harness({ localContact: KNOWN });
    await known.presenter.publish(message());
    await known.closeByUser();
    await known.presenter.publish(message({ sequence: 2, status: 'answered' }));
    expect(known.shown()).toHaveLength(2);
    expect(known.calls('plugin:webview|create_webview_window')).toHaveLength(2);
  });

  it.each([
    ['a saved contact with another number changes nothing', { phoneNumber: '+4930999999', displayName: 'Anna' }, 'local', false],
    ['a saved contact while a business form is shown changes nothing', { phoneNumber: CALLER, displayName: 'Anna' }, 'business', false],
    ['the caller saved from the local form is done with', { phoneNumber: CALLER, displayName: 'Anna' }, 'local', true],
  ] as const)('%s', async (_name, saved, form, suppresses) => {
    const preference = form === 'business' ? business('hubspot') : { specVersion: '1.0', mode: 'local' };
    const h = harness({ localCapture: true, preference }, { runtime: connectors([], {}, [hubspotTarget]) });
    await h.presenter.publish(message());
    h.fake.dispatch(CALL_POPUP_CONTACT_SAVED_EVENT, saved);
    await flush();
    await h.presenter.publish(message({ sequence: 2, status: 'answered' }));
    expect(h.shown()).toHaveLength(suppresses ? 1 : 2);
  });

  const request = (change: Record<string, unknown> = {}, contact: Record<string, unknown> = {}) => ({
    requestId: uuid(42),
    providerKey: 'hubspot',
    contact: { phoneNumber: CALLER, firstName: 'Anna', ...contact },
    ...change,
  });

  async function businessForm(runtime = connectors([], {}, [hubspotTarget])) {
    const h = harness({ businessCapture: true, preference: business('hubspot') }, { runtime });
    await h.presenter.publish(message());
    return { h, runtime };
  }

  it.each([
    ['another provider', request({ providerKey: 'superchat' })],
    ['a last name the target does not take', request({}, { lastName: 'Beispiel' })],
    ['another number', request({}, { phoneNumber: '+4930999999' })],
    ['an unknown key', request({ extra: true })],
  ])('never answers a save request naming %s', async (_name, payload) => {
    const { h, runtime } = await businessForm();
    h.fake.dispatch(CALL_POPUP_BUSINESS_SAVE_REQUEST_EVENT, payload);
    await flush();
    expect(h.results()).toEqual([]);
    expect(runtime.createContact).not.toHaveBeenCalled();
  });

  it('creates the contact, answers saved and suppresses the call', async () => {
    const { h, runtime } = await businessForm();
    h.fake.dispatch(CALL_POPUP_BUSINESS_SAVE_REQUEST_EVENT, request({}, { companyName: 'Beispiel GmbH' }));
    await flush();
    expect(runtime.createContact).toHaveBeenCalledWith({ providerKey: 'hubspot', phoneNumber: CALLER, firstName: 'Anna', companyName: 'Beispiel GmbH' });
    expect(h.results()).toEqual([{ requestId: uuid(42), status: 'saved', outcome: 'created' }]);
    await h.presenter.publish(message({ sequence: 2 }));
    expect(h.shown()).toHaveLength(1);
  });

  it.each([
    ['the destination changed since the form was shown', 'save_failed', (h: ReturnType<typeof harness>) => {
      h.settings.preference = { specVersion: '1.0', mode: 'local' };
    }],
    ['the provider needs a new authorisation', 'reauthorization_required', (_h: ReturnType<typeof harness>, runtime: ReturnType<typeof connectors>) => {
      runtime.createContact.mockRejectedValue(new Error('BUSINESS_OAUTH_REAUTHORIZATION_REQUIRED'));
    }],
  ])('answers an error when %s', async (_name, errorCode, arrange) => {
    const { h, runtime } = await businessForm();
    arrange(h, runtime);
    h.fake.dispatch(CALL_POPUP_BUSINESS_SAVE_REQUEST_EVENT, request());
    await flush();
    expect(h.results()).toEqual([{ requestId: uuid(42), status: 'error', errorCode }]);
  });
});

describe('failures of showing', () => {
  it('rejects when the new window does not report ready in 5,000 ms, and drops the listener at 5,100 ms', async () => {
    const h = harness({ localContact: KNOWN, readyOnCreate: false });
    const outcome = h.presenter.publish(message()).then(
      () => 'shown',
      (error: { code?: string }) => error.code,
    );
    await flush();
    expect(h.fake.listenerCount(CALL_POPUP_READY_EVENT)).toBe(1);
    await vi.advanceTimersByTimeAsync(5_000);
    await expect(outcome).resolves.toBe('CALL_POPUP_READY_TIMEOUT');
    expect(h.fake.listenerCount(CALL_POPUP_READY_EVENT)).toBe(1);
    await vi.advanceTimersByTimeAsync(100);
    expect(h.fake.listenerCount(CALL_POPUP_READY_EVENT)).toBe(0);
  });

  it('rejects when the window cannot be created', async () => {
    const h = harness({ localContact: KNOWN, answers: { 'plugin:webview|create_webview_window': () => Promise.reject('a window labelled call-popup already exists') } });
    await expect(h.presenter.publish(message())).rejects.toMatchObject({ code: 'CALL_POPUP_CREATE_FAILED' });
    expect(h.fake.listenerCount(CALL_POPUP_READY_EVENT)).toBe(0);
  });

  it('destroys the new hidden window when its placement cannot be restored, and creates a new one next time', async () => {
    const h = harness({ localContact: KNOWN, answers: { restore_popup_window_placement: () => Promise.reject('POPUP_PLACEMENT_MONITORS_UNAVAILABLE') } });
    await expect(h.presenter.publish(message())).rejects.toMatchObject({ code: 'POPUP_PLACEMENT_MONITORS_UNAVAILABLE' });
    expect(h.calls('plugin:window|destroy').map((call) => call.args)).toEqual([{ label: 'call-popup' }]);
    expect(h.windows.has('call-popup')).toBe(false);
    await expect(h.presenter.publish(message())).rejects.toMatchObject({ code: 'POPUP_PLACEMENT_MONITORS_UNAVAILABLE' });
    expect(h.calls('plugin:webview|create_webview_window')).toHaveLength(2);
  });

  const webexEntry = { id: 'webex-calling', name: 'Webex Calling', category: 'telephony' as const, connection: { strategy: 'relay_oauth', providerKey: 'webex-calling' } };
  const WEBEX_PLACEMENT = {
    strategy: 'above_provider_window',
    referenceWindow: { widthPx: 360, heightPx: 224, rightInsetPx: 16, bottomInsetPx: 16, gapPx: 12 },
  };

  it.each([
    ['a catalog entry without a call surface uses the built-in one', [webexEntry], WEBEX_PLACEMENT],
    ['a catalog entry with no call surface gives none', [{ ...webexEntry, desktopCallSurface: null }], undefined],
    ['a provider the catalog does not know gives none', [], undefined],
    [
      'a call surface out of bounds gives none',
      [{ ...webexEntry, desktopCallSurface: { defaultPlacement: 'above_provider_window', referenceWindow: { ...WEBEX_PLACEMENT.referenceWindow, gapPx: 81 } } }],
      undefined,
    ],
    ['an unreadable catalog gives none', null, undefined],
  ])('places a new window: %s', async (_name, entries, placement) => {
    const catalog = {
      entries: () => {
        if (entries === null) throw new Error('catalog unreadable');
        return entries;
      },
    };
    const h = harness({ localContact: KNOWN }, { defaultPlacement: (key) => popupDefaultPlacementForProvider(key, (provider) => catalogDesktopCallSurface(provider, catalog)) });
    await h.presenter.publish(message());
    const args = h.calls('restore_popup_window_placement')[0]?.args;
    expect(args).toEqual(placement === undefined ? { windowLabel: 'call-popup' } : { windowLabel: 'call-popup', defaultPlacement: placement });
  });
});

describe('a delivery run with the presenter', () => {
  it('subscribes to relay messages although the old pop-up cannot be closed', async () => {
    const h = harness({
      existingWindow: true,
      answers: {
        start_call_delivery: () => null,
        stop_call_delivery: () => null,
        save_popup_window_placement: () => Promise.reject('POPUP_PLACEMENT_WRITE_FAILED'),
      },
    });
    const runtime = new CallDeliveryRuntime(new CallDeliveryBridge(undefined, new NativeDeliveryControl()), h.presenter, { upsert: () => Promise.resolve() }, () => undefined);
    await runtime.start({ relayBaseUrl: 'http://127.0.0.1:3102', accessToken: 't'.repeat(43) });
    expect(h.calls('save_popup_window_placement')).toHaveLength(1);
    expect(h.calls('plugin:window|close')).toEqual([]);
    expect(h.calls('start_call_delivery')).toHaveLength(1);
    expect(h.fake.listenerCount(RELAY_MESSAGE_EVENT)).toBe(1);
  });
});
