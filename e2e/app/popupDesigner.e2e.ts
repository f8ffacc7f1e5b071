import { randomUUID } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { PopupLayoutDefinition } from '@rir-cti/contracts/popupConfiguration';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { PopupConfigurationsSection } from '../../tools/service-doubles/src/popup-configurations';
import { invoke } from './appDriver';
import { writeContactBook } from './contactBook';
import { openPage, screenshot, waitForHeading, TIMEOUT, waitFor } from './desktopSession';
import { signedInProgram } from './signedInProgram';
import { XDesktop } from './xWindows';

// The pop-up designer in the real program against the configuration double: the effective layout of
// the organisation comes in and is kept on the device, a change goes out as a personal configuration,
// the live preview follows, is resized and closed like a window, another device's change meets this
// one, a failing service pauses only the cloud, and the next call pop-up is laid out as designed.

const EMAIL = 'dora@example.com';
const BUNDLE = 'de.zez-ov.cti.test';
const PREVIEW_TITLE = 'Popup-Vorschau';
const PERSONAL_NAME = 'Meine Popup-Konfiguration';
const PAUSED = 'Cloud-Synchronisierung pausiert · lokal gespeichert';
const CONFLICT = 'Konfiguration auf einem anderen Gerät geändert';
const CALLER = '+4930555123';

type StoredLayout = { templateId: string; widthPx: number; heightPx: number; density: string; widgets: { id: string; enabled: boolean }[] };

function definition(logicalSize: PopupLayoutDefinition['logicalSize'], density: PopupLayoutDefinition['density'], phone: boolean, status: boolean): PopupLayoutDefinition {
  return {
    schemaVersion: '1.0',
    logicalSize,
    density,
    widgets: [
      { widgetId: 'phone-number', capabilityId: 'call.signal', order: 0, visible: phone, presentation: 'contact' },
      { widgetId: 'call-status', capabilityId: 'call.signal', order: 1, visible: status, presentation: 'contact' },
    ],
  };
}

const visibility = (widgets: readonly { widgetId: string; visible: boolean }[]) => Object.fromEntries(widgets.map((widget) => [widget.widgetId, widget.visible]));

describe('the pop-up designer in the real program', () => {
  let popups: PopupConfigurationsSection;
  let desktop: XDesktop | undefined;
  let user: { id: string; tenantId: string };
  const program = signedInProgram({
    users: { [EMAIL]: 'Formwerk GmbH' },
    prepare: ({ doubles, users }) => {
      popups = doubles.configuration.section(PopupConfigurationsSection);
      user = users[EMAIL]!;
      popups.seedOrganizationConfiguration(user.tenantId, 'Firmenvorgabe', definition('large', 'compact', true, true), { makeDefault: true });
    },
  });

  const browser = () => program.app.browser;
  const configPath = (name: string) => join(program.session.env.XDG_CONFIG_HOME!, BUNDLE, name);
  const deviceLayout = (): StoredLayout | null => (existsSync(configPath('popup-layout-v1.json')) ? (JSON.parse(readFileSync(configPath('popup-layout-v1.json'), 'utf8')) as StoredLayout) : null);
  const deviceEnabled = (id: string) => deviceLayout()?.widgets.find((widget) => widget.id === id)?.enabled;
  const personal = () => popups.personalState(user.id);
  const selected = () => {
    const state = personal();
    const found = state.configurations.find((configuration) => configuration.id === state.selectedConfigurationId);
    if (!found) throw new Error('no personal configuration is selected');
    return found;
  };
  const switchOf = (label: string) => browser().$(`//button[@role="switch"][starts-with(@aria-label, "${label} ")]`);
  const switchOn = async (label: string) => (await switchOf(label).getAttribute('aria-checked')) === 'true';
  const toggle = async (label: string) => {
    const before = await switchOn(label);
    await switchOf(label).click();
    await waitFor(`${label} switched`, async () => (await switchOn(label)) !== before);
  };
  const selectedTemplate = () =>
    browser().execute(() => document.querySelector<HTMLSelectElement>('select[aria-label="Persönliche Vorlage"]')?.selectedOptions[0]?.textContent ?? null);
  // As typing does, whichever window has the keyboard focus.
  const typeInto = (label: string, text: string) =>
    browser().execute(
      (name: string, value: string) => {
        const input = document.querySelector<HTMLInputElement>(`input[aria-label="${name}"]`);
        if (!input) throw new Error(`no input ${name}`);
        input.focus();
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, value);
        input.dispatchEvent(new Event('input', { bubbles: true }));
        // The user moves on; a field keeps what is typed only while it has the focus.
        input.blur();
      },
      label,
      text,
    );
  const inputValue = (label: string) => browser().$(`aria/${label}`).getValue();
  const textShown = (text: string) => browser().$(`//*[normalize-space()="${text}"]`);
  const otherHandle = async (): Promise<string | undefined> => (await browser().getWindowHandles()).find((handle) => handle !== program.mainHandle);
  const switchToOther = async (what: string) => {
    let handle: string | undefined;
    await waitFor(what, async () => (handle = await otherHandle()) !== undefined);
    await browser().switchToWindow(handle!);
  };
  const innerSize = () => browser().execute(() => ({ width: window.innerWidth, height: window.innerHeight }));
  const previewWindow = async (): Promise<number> => {
    let found: number[] = [];
    await waitFor('the preview window on the X screen', async () => (found = await desktop!.windowsTitled(PREVIEW_TITLE)).length === 1);
    return found[0]!;
  };

  beforeAll(async () => {
    // A known caller, so that the call pop-up opens with the layout: a book written outside the
    // program (after the sign-in, which clears a book of no account) is read at the next start.
    await program.restart(() => writeContactBook(program.session.env, [{ phoneNumber: CALLER, displayName: 'Frieda Formig', updatedAtEpochMs: Date.now() }]));
    await waitForHeading(program.app, 'Dashboard', 'failed-designer-restart.png');
    desktop = await XDesktop.open(program.session.env.DISPLAY);
    await program.relayConnected();
  });

  // Before the program closes.
  afterAll(async () => {
    await desktop?.close();
  });

  it('shows the organisation layout the service answers and keeps it in the device file', async () => {
    await openPage(program.app, 'Popup anpassen', 'Popup anpassen');
    await waitFor('the organisation size in the inputs', async () => (await inputValue('Fensterbreite')) === '440' && (await inputValue('Fensterhöhe')) === '560');
    expect(await switchOn('Telefonnummer')).toBe(true);
    expect(await switchOn('Anrufstatus')).toBe(true);
    await waitFor('the device file', () => deviceLayout()?.templateId === 'service');
    expect(deviceLayout()).toMatchObject({ templateId: 'service', widthPx: 440, heightPx: 560, density: 'compact' });
    // Loading asked the service, and wrote nothing there.
    expect(program.doubles.configuration.requests().every((request) => request.method === 'GET' && request.authorized)).toBe(true);
    await screenshot(program.app, 'app-designer-01-loaded.png');
  });

  it('sends a change as a personal configuration without labels or caller data', async () => {
    await toggle('Anrufstatus');
    await waitFor('the personal configuration at the double', () => personal().selectedConfigurationId !== null);
    const created = program.doubles.configuration.requests().filter((request) => request.method === 'POST' && request.path === '/v1/popup-configurations/personal/selection');
    expect(created).toHaveLength(1);
    const body = created[0]!.body as { name: string; definition: PopupLayoutDefinition };
    expect(body.name).toBe(PERSONAL_NAME);
    expect(visibility(body.definition.widgets)).toEqual({ 'phone-number': true, 'call-status': false });
    const text = JSON.stringify(body);
    for (const absent of ['label', 'description', 'Anrufstatus', 'Telefonnummer', '+49', 'integrationName']) expect(text).not.toContain(absent);
    expect(selected()).toMatchObject({ name: PERSONAL_NAME, revision: 1, definition: { logicalSize: 'large', density: 'compact' } });
    await waitFor('the change in the device file', () => deviceEnabled('call-status') === false);
    await waitFor('the template chosen', async () => (await selectedTemplate()) === PERSONAL_NAME);
  });

  it('opens the live preview with the change, follows the size inputs, and reports its own resizing', async () => {
    await browser().$('button=Live-Vorschau einblenden').click();
    await switchToOther('the preview window');
    await browser().$('.rir-popup-canvas').waitForDisplayed({ timeout: TIMEOUT });
    // Sample values only; the hidden call status is not in the header.
    await browser().$('.rir-popup-canvas__call-title=+49 123456789').waitForDisplayed({ timeout: TIMEOUT });
    expect(await browser().$('.rir-popup-canvas__call-status').isExisting()).toBe(false);
    expect(await innerSize()).toEqual({ width: 440, height: 560 });
    await screenshot(program.app, 'app-designer-02-preview.png');

    await browser().switchToWindow(program.mainHandle);
    await browser().$('button=Live-Vorschau ausblenden').waitForDisplayed({ timeout: TIMEOUT });
    await typeInto('Fensterbreite', '500');
    await waitFor('the new width in the device file', () => deviceLayout()?.widthPx === 500);
    const preview = await previewWindow();
    await waitFor('the preview resized to the input', async () => (await desktop!.geometry(preview)).width === 500);

    // The user drags the window's edge.
    await desktop!.configure(preview, { width: 520, height: 600 });
    await waitFor('the inputs following the preview', async () => (await inputValue('Fensterbreite')) === '520' && (await inputValue('Fensterhöhe')) === '600');
    await waitFor('the preview size in the device file', () => deviceLayout()?.widthPx === 520 && deviceLayout()?.heightPx === 600);
    // A size is no cloud matter.
    expect(selected().revision).toBe(1);
    await screenshot(program.app, 'app-designer-03-resized.png');
  });

  it('saves the preview position when its close button is pressed, before the window goes', async () => {
    const preview = await previewWindow();
    // Moved, and closed at once: well within the 160 ms a move waits before it is saved by itself.
    await desktop!.configure(preview, { x: 150, y: 120 });
    await desktop!.requestClose(preview);
    await waitFor('the preview window gone', async () => (await otherHandle()) === undefined && (await desktop!.windowsTitled(PREVIEW_TITLE)).length === 0);
    expect(JSON.parse(readFileSync(configPath('popup-window-placement-v1.json'), 'utf8'))).toEqual({ version: 1, x: 150, y: 120 });
    await browser().$('button=Live-Vorschau einblenden').waitForDisplayed({ timeout: TIMEOUT });
  });

  it('meets an edit by another device with the conflict box, and both choices work', async () => {
    // The other device hides the number as well; here the status comes back.
    popups.reviseAsAnotherDevice(user.id, selected().id, { definition: definition('large', 'compact', false, false) });
    await toggle('Anrufstatus');
    await textShown(CONFLICT).waitForDisplayed({ timeout: TIMEOUT });
    await screenshot(program.app, 'app-designer-04-conflict.png');
    await browser().$('button=Cloud-Version verwenden').click();
    await waitFor('the cloud version on screen', async () => !(await switchOn('Telefonnummer')) && !(await switchOn('Anrufstatus')));
    await waitFor('the cloud version in the device file', () => deviceEnabled('phone-number') === false && deviceEnabled('call-status') === false);
    expect(selected().revision).toBe(2);

    // Again, and this time this device's version wins on top of the other one's.
    popups.reviseAsAnotherDevice(user.id, selected().id, { definition: definition('large', 'compact', true, true) });
    await toggle('Telefonnummer');
    await textShown(CONFLICT).waitForDisplayed({ timeout: TIMEOUT });
    await browser().$('button=Meine Version speichern').click();
    await waitFor('this version at the double', () => selected().revision === 4);
    expect(visibility(selected().definition.widgets)).toEqual({ 'phone-number': true, 'call-status': false });
    expect(await textShown(CONFLICT).isExisting()).toBe(false);
  });

  it('pauses the cloud sync while the service fails and goes on saving on the device', async () => {
    program.doubles.configuration.setFault('*', 'status', { status: 503, code: 'DEPENDENCY_UNAVAILABLE', times: 1_000 });
    await toggle('Anrufstatus');
    await textShown(PAUSED).waitForDisplayed({ timeout: TIMEOUT });
    await waitFor('the device file saved while paused', () => deviceEnabled('call-status') === true);
    await toggle('Anrufstatus');
    await typeInto('Fensterbreite', '480');
    await waitFor('the device file saved again', () => deviceEnabled('call-status') === false && deviceLayout()?.widthPx === 480);
    await screenshot(program.app, 'app-designer-05-paused.png');
    expect(selected().revision).toBe(4);

    program.doubles.configuration.setFault('*', 'none');
    await browser().$('button=Erneut versuchen').click();
    await waitFor('the pause over', async () => !(await textShown(PAUSED).isExisting()));
    expect(visibility(selected().definition.widgets)).toEqual({ 'phone-number': true, 'call-status': false });
  });

  it('lays out the next call pop-up as designed', async () => {
    const callId = `call-${randomUUID()}`;
    const signal = { callId, providerKey: 'webex-calling', fromNumber: CALLER, direction: 'inbound', sequence: 0 };
    await program.doubles.control('call-signals', { signal: { ...signal, status: 'ringing' }, eventId: randomUUID() });
    try {
      await switchToOther('the call pop-up');
    } catch (error) {
      await screenshot(program.app, 'failed-designer-call-popup.png').catch(() => undefined);
      console.error('DEBUG acknowledgements', JSON.stringify(await program.doubles.control('acknowledgements')));
      console.error('DEBUG lookup', JSON.stringify(await invoke(browser(), 'lookup_local_contact', { phoneNumber: CALLER })));
      throw error;
    }
    await browser().$('.rir-popup-canvas__call-title').waitForDisplayed({ timeout: TIMEOUT });
    expect(await browser().$('.rir-popup-canvas__call-status').isExisting()).toBe(false);
    expect(await browser().$('.rir-popup-canvas--compact').isExisting()).toBe(true);
    await waitFor('the designed size', async () => (await innerSize()).width === 480);
    expect((await innerSize()).height).toBe(600);
    await screenshot(program.app, 'app-designer-06-call-popup.png');
    await browser().switchToWindow(program.mainHandle);
    await program.doubles.control('call-signals', { signal: { ...signal, status: 'ended', sequence: 1, durationSeconds: 5 }, eventId: randomUUID() });
    await waitFor('the call pop-up closed', async () => (await otherHandle()) === undefined);
  });
});
