import {
  addPopupWidget,
  layoutForTemplate,
  movePopupWidget,
  reconcilePopupLayoutCatalog,
  removePopupWidget,
  type PopupLayout,
} from '@rir-cti/popup-sdk/layout';
import { PRODUCT_DEFAULT_DEFINITION } from '../../../../tools/service-doubles/src/popup-configurations';
import { PopupPreviewWindowError } from '../api/popupPreviewWindow';
import { ANNA, ANNA_TOKEN, designerHarness, RENEWED_TOKEN, settle, snapshot, type DesignerHarness } from '../testing/designerHarness';

const crm = snapshot('crm', [
  { id: 'name', presentation: 'person', defaultEnabled: true },
  { id: 'note', presentation: 'note', defaultEnabled: true },
  { id: 'segment', presentation: 'status' },
]);

const enabledIds = (layout: PopupLayout | undefined) =>
  [...(layout?.widgets ?? [])].filter((widget) => widget.enabled).sort((a, b) => a.order - b.order).map((widget) => widget.id);

const layoutOf = (h: DesignerHarness) => h.controller.getState().history.present;
const cloudOf = (h: DesignerHarness) => h.controller.getState().cloud.status;

// Device answered, connectors hydrated, signed in: the cloud has loaded.
async function opened(options: { stored?: PopupLayout | null; signedIn?: boolean } = {}): Promise<DesignerHarness> {
  const h = designerHarness();
  h.store.loadAnswer.resolve(options.stored ?? null);
  h.runtime.hydrate([crm]);
  if (options.signedIn ?? true) h.signIn();
  await settle();
  return h;
}

// The first change over the product default makes the personal configuration; its id.
async function withPersonalConfiguration(h: DesignerHarness): Promise<string> {
  h.controller.change(addPopupWidget(layoutOf(h), 'crm.segment'));
  await vi.advanceTimersByTimeAsync(450);
  await settle();
  const id = h.section.personalState(ANNA.userId).selectedConfigurationId;
  if (!id) throw new Error('no personal configuration was made');
  return id;
}

describe('pop-up designer', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  describe('history and editing', () => {
    it('resets to the standard template with the current connectors, with nothing to undo', async () => {
      const h = await opened();
      h.controller.change(removePopupWidget(layoutOf(h), 'crm.name'));
      h.controller.change(movePopupWidget(layoutOf(h), 'crm.note', 'compact'));
      expect(h.controller.getState().history.past).toHaveLength(2);
      h.controller.resetToTemplate();
      expect(h.controller.getState().history).toMatchObject({ past: [], future: [] });
      expect(layoutOf(h)).toEqual(layoutForTemplate('standard', h.controller.getState().groups));
      expect(enabledIds(layoutOf(h))).toEqual(['phone-number', 'call-status', 'crm.name', 'crm.note']);
    });

    it.each([
      ['1000', 'widthPx', 720],
      ['', 'widthPx', 300],
      ['505', 'heightPx', 505],
      ['9', 'heightPx', 240],
    ] as const)('takes the input %j for %s as %s', async (input, dimension, value) => {
      const h = await opened();
      h.controller.setDimension(dimension, input);
      expect(layoutOf(h)[dimension]).toBe(value);
    });

    it('saves a width change on the device only: the definition has no size', async () => {
      const h = await opened();
      const seen = h.requests().length;
      const saves = h.store.saved.length;
      h.controller.setDimension('widthPx', '500');
      await vi.advanceTimersByTimeAsync(179);
      expect(h.store.saved).toHaveLength(saves);
      await vi.advanceTimersByTimeAsync(1);
      expect(h.store.last?.widthPx).toBe(500);
      await vi.advanceTimersByTimeAsync(2_000);
      await settle();
      expect(h.requests()).toHaveLength(seen);
      expect(cloudOf(h)).toBe('synced');
    });
  });

  describe('device store', () => {
    it('saves the template layout 180 ms after an empty load, then the loaded cloud layout at once', async () => {
      const h = await opened({ signedIn: false });
      await vi.advanceTimersByTimeAsync(179);
      expect(h.store.saved).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(enabledIds(h.store.last)).toEqual(['phone-number', 'call-status', 'crm.name', 'crm.note']);
      expect(cloudOf(h)).toBe('disabled');

      h.section.seedOrganizationConfiguration(ANNA.tenantId, 'Firma', { ...PRODUCT_DEFAULT_DEFINITION, logicalSize: 'large' }, { makeDefault: true });
      h.signIn();
      await settle();
      expect(cloudOf(h)).toBe('synced');
      expect(h.store.saved).toHaveLength(2);
      expect(h.store.last).toMatchObject({ templateId: 'service', widthPx: 440, heightPx: 560 });
    });

    it('never saves before the device load answered, and never after it failed', async () => {
      const h = designerHarness();
      h.runtime.hydrate([crm]);
      await settle();
      h.controller.change(addPopupWidget(layoutOf(h), 'crm.segment'));
      await vi.advanceTimersByTimeAsync(1_000);
      expect(h.store.saved).toHaveLength(0);
      expect(h.controller.getState().hydrated).toBe(false);

      h.store.loadAnswer.reject(new Error('POPUP_LAYOUT_READ_FAILED'));
      await settle();
      expect(h.controller.getState().hydrated).toBe(true);
      h.controller.change(removePopupWidget(layoutOf(h), 'crm.segment'));
      await vi.advanceTimersByTimeAsync(1_000);
      expect(h.store.saved).toHaveLength(0);
      expect(h.controller.getState().saveFailed).toBe(true);
    });

    it('does not reconcile against a delivery made before the connectors were hydrated, so the stored layout keeps its fields', async () => {
      const stored = addPopupWidget(
        layoutForTemplate('standard', [{ integrationId: 'crm', integrationName: 'CRM', markDataUrl: null, brandColor: null, widgets: [{ id: 'name', label: 'Feld name', description: 'Beschreibung name', presentation: 'person' }] }]),
        'crm.name',
      );
      const h = designerHarness({ initialSnapshots: [snapshot('crm', [], false)] });
      h.store.loadAnswer.resolve(stored);
      await settle();
      // The runtime has not completed its first hydration: its all-disconnected lists do not count.
      h.runtime.publish([snapshot('crm', [], false)]);
      await vi.advanceTimersByTimeAsync(180);
      expect(h.controller.getState().catalogLoaded).toBe(false);
      expect(enabledIds(h.store.last)).toEqual(['phone-number', 'call-status', 'crm.name']);

      h.runtime.hydrate([crm]);
      await settle();
      await vi.advanceTimersByTimeAsync(180);
      expect(h.controller.getState().catalogLoaded).toBe(true);
      // The stored field stays; the connector's other default field joins it.
      expect(enabledIds(h.store.last)).toEqual(['phone-number', 'call-status', 'crm.name', 'crm.note']);

      // After an account change the runtime's reset list does not count either, until it is ready again.
      h.runtime.generation += 1;
      h.runtime.publish([snapshot('crm', [], false)]);
      await vi.advanceTimersByTimeAsync(180);
      expect(enabledIds(layoutOf(h))).toContain('crm.name');
      expect(h.runtime.readyCalls).toBe(2);
    });

    it('keeps a removed field that its connector enables by default as disabled, so reconciling never brings it back', async () => {
      const h = await opened({ signedIn: false });
      h.controller.change(removePopupWidget(layoutOf(h), 'crm.name'));
      await vi.advanceTimersByTimeAsync(180);
      const stored = h.store.last as PopupLayout;
      expect(stored.widgets.map((widget) => `${widget.id}:${widget.enabled}`)).toEqual(['phone-number:true', 'call-status:true', 'crm.name:false', 'crm.note:true']);
      expect(enabledIds(reconcilePopupLayoutCatalog(stored, h.controller.getState().groups))).toEqual(['phone-number', 'call-status', 'crm.note']);
    });

    it('shows a failed save until a later one succeeds', async () => {
      const h = await opened({ signedIn: false });
      h.store.failSaves = true;
      h.controller.setDimension('widthPx', '500');
      await vi.advanceTimersByTimeAsync(180);
      expect(h.controller.getState().saveFailed).toBe(true);
      h.store.failSaves = false;
      h.controller.setDimension('widthPx', '510');
      await vi.advanceTimersByTimeAsync(180);
      expect(h.controller.getState().saveFailed).toBe(false);
    });
  });

  describe('cloud sync', () => {
    it('creates and selects "Meine Popup-Konfiguration" with the first field change, and revises it with the next', async () => {
      const h = await opened();
      expect(h.requests()).toEqual(['GET /v1/popup-configurations/effective', 'GET /v1/popup-configurations']);
      h.controller.change(addPopupWidget(layoutOf(h), 'crm.segment'));
      await vi.advanceTimersByTimeAsync(449);
      expect(h.requests()).toHaveLength(2);
      await vi.advanceTimersByTimeAsync(1);
      await settle();
      const created = h.double.requests()[2];
      expect(created).toMatchObject({ method: 'POST', path: '/v1/popup-configurations/personal/selection', body: { name: 'Meine Popup-Konfiguration', expectedPreferenceRevision: 0 } });
      const id = h.section.personalState(ANNA.userId).selectedConfigurationId;
      expect(cloudOf(h)).toBe('synced');
      expect(h.controller.getState().templates).toEqual({
        status: 'ready',
        catalog: { preferenceRevision: 1, templates: [{ configurationId: id, name: 'Meine Popup-Konfiguration', revision: 1, selected: true }] },
      });

      h.controller.change(movePopupWidget(layoutOf(h), 'crm.segment', 'normal'));
      h.controller.change(movePopupWidget(layoutOf(h), 'crm.segment', 'compact'));
      h.controller.change(movePopupWidget(layoutOf(h), 'crm.note', 'compact'));
      await vi.advanceTimersByTimeAsync(450);
      await settle();
      expect(h.requests().slice(3)).toEqual([`PUT /v1/popup-configurations/personal/${id}`]);
      expect(h.double.requests()[3]?.body).toMatchObject({ expectedRevision: 1, name: 'Meine Popup-Konfiguration' });
    });

    it('renews the session once on "AUTH_INVALID" and repeats the call with the new token', async () => {
      const h = designerHarness({ tokens: { [RENEWED_TOKEN]: ANNA } });
      h.store.loadAnswer.resolve(null);
      h.runtime.hydrate([crm]);
      h.signIn('s'.repeat(43));
      await settle();
      expect(h.refresh).toHaveBeenCalledTimes(1);
      expect(h.double.requests().slice(0, 2).map((request) => request.authorized)).toEqual([false, true]);
      expect(cloudOf(h)).toBe('synced');

      // The renewed session for the same user reloads nothing.
      const seen = h.requests().length;
      h.signIn(RENEWED_TOKEN);
      await settle();
      expect(h.requests()).toHaveLength(seen);
    });

    it('leaves the call failed when the renewal gives no session', async () => {
      const h = designerHarness({ tokens: {} });
      h.refresh.mockResolvedValue(null);
      h.store.loadAnswer.resolve(null);
      h.runtime.hydrate([crm]);
      h.signIn();
      await settle();
      expect(h.requests()).toEqual(['GET /v1/popup-configurations/effective']);
      expect(cloudOf(h)).toBe('offline');
      expect(h.controller.getState().templates.status).toBe('disabled');
    });

    it('pauses the cloud sync for a layout of more than 100 fields to carry, and editing goes on', async () => {
      const many = snapshot('big', Array.from({ length: 120 }, (_, index) => ({ id: `f${index}`, defaultEnabled: true })));
      const h = designerHarness();
      h.store.loadAnswer.resolve(null);
      h.runtime.hydrate([many]);
      h.signIn();
      await settle();
      h.controller.change(removePopupWidget(layoutOf(h), 'big.f0'));
      expect(cloudOf(h)).toBe('offline');
      h.controller.undo();
      h.controller.setDimension('widthPx', '600');
      await vi.advanceTimersByTimeAsync(1_000);
      await settle();
      expect(h.requests().filter((request) => !request.startsWith('GET'))).toEqual([]);
      expect(h.store.last?.widthPx).toBe(600);
    });

    describe('a change from another device', () => {
      async function inConflict(): Promise<{ h: DesignerHarness; id: string; local: PopupLayout }> {
        const h = await opened();
        const id = await withPersonalConfiguration(h);
        h.section.reviseAsAnotherDevice(ANNA.userId, id, { definition: { ...PRODUCT_DEFAULT_DEFINITION, logicalSize: 'large' } });
        h.controller.change(movePopupWidget(layoutOf(h), 'crm.note', 'compact'));
        await vi.advanceTimersByTimeAsync(450);
        await settle();
        const local = layoutOf(h);
        expect(h.controller.getState().cloud).toMatchObject({ status: 'conflict', local, remote: { baseline: { configurationRevision: 2 }, layout: { templateId: 'service' } } });
        // No further automatic saves until the user chooses.
        const seen = h.requests().length;
        h.controller.change(movePopupWidget(layoutOf(h), 'crm.name', 'normal'));
        await vi.advanceTimersByTimeAsync(1_000);
        await settle();
        expect(h.requests()).toHaveLength(seen);
        return { h, id, local };
      }

      it('"Cloud-Version verwenden" takes the remote layout and saves it on the device', async () => {
        const { h } = await inConflict();
        const seen = h.requests().length;
        h.controller.useCloudVersion();
        await settle();
        expect(cloudOf(h)).toBe('synced');
        expect(layoutOf(h)).toMatchObject({ templateId: 'service', widthPx: 440 });
        expect(h.store.last?.templateId).toBe('service');
        expect(h.controller.getState().history.past).toHaveLength(0);
        expect(h.requests()).toHaveLength(seen);
      });

      it('"Meine Version speichern" saves the local layout on top of the remote revision', async () => {
        const { h, id, local } = await inConflict();
        h.controller.keepMyVersion();
        await settle();
        expect(h.requests().at(-1)).toBe(`PUT /v1/popup-configurations/personal/${id}`);
        expect(h.double.requests().at(-1)?.body).toMatchObject({ expectedRevision: 2 });
        expect(cloudOf(h)).toBe('synced');
        expect(h.section.personalState(ANNA.userId).configurations[0]).toMatchObject({ revision: 3, definition: { logicalSize: 'standard' } });
        expect(h.section.personalState(ANNA.userId).configurations[0]?.definition.widgets.find((widget) => widget.widgetId === 'crm.note')).toMatchObject({ presentation: 'contact' });
        expect(local.widgets.find((widget) => widget.id === 'crm.note')?.area).toBe('compact');
      });
    });

    describe('edits not synced yet are never replaced by a reload', () => {
      async function offlineWithEdit(): Promise<{ h: DesignerHarness; id: string; edited: PopupLayout }> {
        const h = await opened();
        const id = await withPersonalConfiguration(h);
        h.double.setFault('*', 'status', { status: 503 });
        h.controller.change(movePopupWidget(layoutOf(h), 'crm.note', 'compact'));
        await vi.advanceTimersByTimeAsync(450);
        await settle();
        expect(cloudOf(h)).toBe('offline');
        return { h, id, edited: layoutOf(h) };
      }

      it('saves them on top of an unchanged cloud state', async () => {
        const { h, id, edited } = await offlineWithEdit();
        h.controller.retryCloud();
        await settle();
        expect(layoutOf(h)).toBe(edited);
        expect(h.requests().slice(-3)).toEqual(['GET /v1/popup-configurations/effective', `PUT /v1/popup-configurations/personal/${id}`, 'GET /v1/popup-configurations']);
        expect(cloudOf(h)).toBe('synced');
      });

      it('lets the user choose when the cloud changed meanwhile', async () => {
        const { h, id, edited } = await offlineWithEdit();
        h.section.reviseAsAnotherDevice(ANNA.userId, id, { definition: { ...PRODUCT_DEFAULT_DEFINITION, density: 'compact' } });
        h.controller.retryCloud();
        await settle();
        expect(layoutOf(h)).toBe(edited);
        expect(h.controller.getState().cloud).toMatchObject({ status: 'conflict', local: edited, remote: { layout: { density: 'compact' } } });
      });

      describe('on a later visit', () => {
        async function leftOffline(): Promise<{ h: DesignerHarness; id: string; edited: PopupLayout }> {
          const visit = await offlineWithEdit();
          visit.h.double.setFault('*', 'status', { status: 503, times: 1000 });
          await vi.advanceTimersByTimeAsync(180);
          await settle();
          visit.h.controller.dispose();
          return visit;
        }

        async function revisit(earlier: DesignerHarness, userToken = ANNA_TOKEN): Promise<DesignerHarness> {
          const h = designerHarness({ double: earlier.double, store: earlier.store.reopened() });
          h.runtime.hydrate([crm]);
          h.signIn(userToken);
          await settle();
          return h;
        }

        const noteArea = (layout: PopupLayout | undefined) => layout?.widgets.find((widget) => widget.id === 'crm.note')?.area;

        it('synchronises the device layout up once the cloud answers', async () => {
          const { h: first, id, edited } = await leftOffline();
          expect(noteArea(edited)).toBe('compact');
          expect(first.store.syncMark).not.toBeNull();
          first.double.setFault('*', 'none');
          const before = first.requests().length;
          const h = await revisit(first);
          expect(noteArea(layoutOf(h))).toBe('compact');
          expect(h.requests().slice(before)).toContain(`PUT /v1/popup-configurations/personal/${id}`);
          expect(cloudOf(h)).toBe('synced');
          expect(h.section.personalState(ANNA.userId).configurations[0]?.definition.widgets.find((widget) => widget.widgetId === 'crm.note')).toMatchObject({
            presentation: 'contact',
          });
          // Once the cloud holds them, the device no longer marks them.
          await vi.advanceTimersByTimeAsync(180);
          await settle();
          expect(h.store.syncMark).toBeNull();
          expect(noteArea(h.store.last)).toBe('compact');
        });

        it('keeps the mark while the cloud stays away, and lets the user choose when it changed meanwhile', async () => {
          const { h: first, id } = await leftOffline();
          const second = await revisit(first);
          expect(cloudOf(second)).toBe('offline');
          expect(noteArea(layoutOf(second))).toBe('compact');
          await vi.advanceTimersByTimeAsync(180);
          second.controller.dispose();
          expect(second.store.syncMark).toBe(first.store.syncMark);

          first.double.setFault('*', 'none');
          first.section.reviseAsAnotherDevice(ANNA.userId, id, { definition: { ...PRODUCT_DEFAULT_DEFINITION, density: 'compact' } });
          const h = await revisit(second);
          expect(noteArea(layoutOf(h))).toBe('compact');
          expect(h.controller.getState().cloud).toMatchObject({ status: 'conflict', remote: { layout: { density: 'compact' } } });
        });
      });

      it('replaces the local layout when nothing was edited here', async () => {
        const h = await opened();
        const id = await withPersonalConfiguration(h);
        h.section.reviseAsAnotherDevice(ANNA.userId, id, { definition: { ...PRODUCT_DEFAULT_DEFINITION, density: 'compact' } });
        h.controller.retryCloud();
        await settle();
        expect(cloudOf(h)).toBe('synced');
        expect(layoutOf(h).density).toBe('compact');
      });
    });
  });

  describe('personal templates', () => {
    it('saves the current layout to the old template first when one is selected while a save waits', async () => {
      const h = await opened();
      const first = await withPersonalConfiguration(h);
      const second = h.section.createAsAnotherDevice(ANNA, 'Service', { ...PRODUCT_DEFAULT_DEFINITION, logicalSize: 'large' }, false);
      await h.controller.loadTemplates();
      const seen = h.requests().length;

      h.controller.change(movePopupWidget(layoutOf(h), 'crm.note', 'compact'));
      await vi.advanceTimersByTimeAsync(200);
      const selected = h.controller.selectTemplate(second.id);
      await settle();
      expect(await selected).toBe(true);
      await vi.advanceTimersByTimeAsync(1_000);
      await settle();
      expect(h.requests().slice(seen)).toEqual([
        `PUT /v1/popup-configurations/personal/${first}`,
        `GET /v1/popup-configurations/${second.id}`,
        `POST /v1/popup-configurations/personal/${second.id}/select`,
        'GET /v1/popup-configurations',
      ]);
      expect(h.section.personalState(ANNA.userId).configurations.find((entry) => entry.id === first)?.definition.widgets.find((widget) => widget.widgetId === 'crm.note')).toMatchObject({
        presentation: 'contact',
      });
      expect(layoutOf(h).templateId).toBe('service');
      expect(h.controller.getState().templates).toMatchObject({ status: 'ready', catalog: { templates: [{ selected: false }, { configurationId: second.id, selected: true }] } });
    });

    it('creates a template from the current layout, one operation at a time, and refuses a blank name', async () => {
      const h = await opened();
      expect(await h.controller.createTemplate('   ')).toBe(false);
      expect(await h.controller.createTemplate('x'.repeat(121))).toBe(false);
      const creating = h.controller.createTemplate('  Vertrieb  ');
      expect(await h.controller.selectTemplate(ANNA.userId)).toBe(false);
      expect(h.controller.getState().templateBusy).toBe(true);
      await settle();
      expect(await creating).toBe(true);
      expect(h.controller.getState().templateBusy).toBe(false);
      expect(h.double.requests().at(-1)?.body).toMatchObject({ name: 'Vertrieb', expectedPreferenceRevision: 0 });
      expect(h.controller.getState().templates).toMatchObject({ status: 'ready', catalog: { preferenceRevision: 1, templates: [{ name: 'Vertrieb', selected: true }] } });
    });

    it('deletes a template and applies what is effective then', async () => {
      const h = await opened();
      const id = await withPersonalConfiguration(h);
      h.section.seedOrganizationConfiguration(ANNA.tenantId, 'Firma', { ...PRODUCT_DEFAULT_DEFINITION, logicalSize: 'small' }, { makeDefault: true });
      expect(await h.controller.deleteTemplate(id, 1)).toBe(true);
      await settle();
      expect(layoutOf(h).templateId).toBe('compact');
      expect(h.controller.getState().templates).toEqual({ status: 'ready', catalog: { preferenceRevision: 2, templates: [] } });

      expect(await h.controller.deleteTemplate(id, 1)).toBe(false);
      expect(h.controller.getState().templates.status).toBe('error');
    });
  });

  describe('preview', () => {
    it('publishes every change while open, takes the reported size at once, and closes when the page is left', async () => {
      const h = await opened();
      await h.controller.togglePreview();
      expect(h.controller.getState().preview.status).toBe('open');
      h.controller.change(movePopupWidget(layoutOf(h), 'crm.note', 'compact'));
      expect(h.preview.published.at(-1)).toBe(layoutOf(h));
      const saves = h.store.saved.length;
      await h.preview.callbacks?.onSizeChanged({ widthPx: 505, heightPx: 611 });
      expect(layoutOf(h)).toMatchObject({ widthPx: 505, heightPx: 611 });
      expect(h.store.saved).toHaveLength(saves + 1);
      expect(h.store.last).toMatchObject({ widthPx: 505, heightPx: 611 });

      h.preview.announceReady();
      expect(h.preview.published.at(-1)).toBe(layoutOf(h));
      h.preview.callbacks?.onWindowStateFailed(new Error('x'));
      expect(h.controller.getState().preview).toEqual({ status: 'error', error: null });
      h.controller.dispose();
      expect(h.preview.closed).toBe(1);
    });

    it('keeps the failure of opening with its phase and code', async () => {
      const h = await opened();
      h.preview.openFailure = new PopupPreviewWindowError('restore', 'POPUP_PLACEMENT_READ_FAILED');
      await h.controller.togglePreview();
      expect(h.controller.getState().preview).toEqual({ status: 'error', error: h.preview.openFailure });
      h.preview.openFailure = null;
      await h.controller.togglePreview();
      expect(h.controller.getState().preview.status).toBe('open');
      await h.controller.togglePreview();
      expect(h.controller.getState().preview.status).toBe('closed');
    });
  });

  it('drops answers that arrive after the page was left', async () => {
    const h = designerHarness();
    h.runtime.hydrate([crm]);
    h.signIn(ANNA_TOKEN);
    h.controller.dispose();
    h.store.loadAnswer.resolve(null);
    await settle();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(h.store.saved).toHaveLength(0);
    expect(h.requests()).toEqual([]);
  });
});
