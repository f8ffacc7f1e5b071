import { randomUUID } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { CallSignalInput } from '../../tools/service-doubles/src/relay';
import { invoke } from './appDriver';
import { contactBookExists, contactBookKeyStored } from './contactBook';
import { appWindows } from './popupWindows';
import { heading, openPage, refreshTokenStored, screenshot, signIn, TIMEOUT, waitFor, waitForHeading } from './desktopSession';
import { businessOperationScope, storedTenant } from './journalRecords';
import { signedInProgram } from './signedInProgram';

// The local contact book, the capture switch, the contact destination, the pop-up layout and the
// pop-up position in the real program: what survives a restart, who may write the book, where the
// pop-up window is put, and what another tenant's sign-in removes.

const BUNDLE = 'de.zez-ov.cti.test';
const EMAIL_A = 'dora@nordlicht.example';
const EMAIL_B = 'emil@suedwind.example';
const PROVIDER = 'webex-calling';
const CALLER = '+4930555123';
const SAVED = { phoneNumber: '+4940333222', displayName: 'Zoë Ärger-Öztürk' };
// The X screen of the session (scripts/with-session), without a window manager: the whole screen
// is the work area.
const SCREEN = { width: 1920, height: 1080 };
// The webex-calling call window the pop-up sits above.
const REFERENCE = { widthPx: 360, heightPx: 224, rightInsetPx: 16, bottomInsetPx: 16, gapPx: 12 };
const LAYOUT = {
  templateId: 'compact',
  widthPx: 460,
  heightPx: 520,
  density: 'compact',
  compactAreaEnabled: true,
  widgets: [
    { id: 'general.name', label: 'Name', description: 'Name des Anrufers', presentation: 'text', source: { kind: 'general' }, area: 'compact', enabled: true, order: 0 },
    {
      id: 'hubspot.deal',
      label: 'Offener Deal',
      description: 'Der jüngste offene Deal',
      presentation: 'text',
      source: { kind: 'integration', integrationId: 'hubspot', integrationName: 'HubSpot', brandColor: '#ff7a59' },
      area: 'normal',
      enabled: false,
      order: 1,
    },
  ],
};

type Rect = { x: number; y: number; width: number; height: number };

const configFile = (env: NodeJS.ProcessEnv, name: string) => join(env.XDG_CONFIG_HOME!, BUNDLE, name);

// Part of the default placement: centred above the reference window, its bottom the gap above it,
// kept inside the work area.
function defaultPosition(width: number, height: number): { x: number; y: number } {
  const clamp = (value: number, low: number, high: number) => Math.min(Math.max(value, low), Math.max(low, high));
  const x = SCREEN.width - REFERENCE.rightInsetPx - REFERENCE.widthPx + Math.trunc((REFERENCE.widthPx - width) / 2);
  const y = SCREEN.height - REFERENCE.bottomInsetPx - REFERENCE.heightPx - REFERENCE.gapPx - height;
  return { x: clamp(x, 0, SCREEN.width - width), y: clamp(y, 0, SCREEN.height - height) };
}

describe('local contacts and pop-up storage in the real program', () => {
  const program = signedInProgram({ users: { [EMAIL_A]: 'Nordlicht GmbH', [EMAIL_B]: 'Südwind AG' } });
  let callId = '';

  const inject = async (signal: Omit<CallSignalInput, 'targetUserId'>) =>
    program.doubles.control<{ eventId: string }>('call-signals', { signal, eventId: randomUUID() });
  const { mainCall, mainInvoke, switchToPopup, waitForPopupGone } = appWindows(() => ({ browser: program.app.browser, mainHandle: program.mainHandle }));
  const popupRect = async (): Promise<Rect> => {
    await switchToPopup();
    return program.app.browser.getWindowRect();
  };

  const captureSwitch = () => program.app.browser.$('button[role="switch"][aria-label="Unbekannte Anrufer ergänzen"]');
  const destinationSelect = () => program.app.browser.$('select.contact-destination-select');

  async function openSettings(): Promise<void> {
    await program.app.browser.switchToWindow(program.mainHandle);
    await openPage(program.app, 'Einstellungen', 'Einstellungen');
  }

  async function settingsShown(): Promise<{ enabled: string | null; destination: string }> {
    await captureSwitch().waitForDisplayed({ timeout: TIMEOUT });
    await destinationSelect().waitForDisplayed({ timeout: TIMEOUT });
    return { enabled: await captureSwitch().getAttribute('aria-checked'), destination: await destinationSelect().getValue() };
  }

  it('keeps the capture switch and the destination chosen on the settings page across a restart', async () => {
    await openSettings();
    expect(await settingsShown()).toEqual({ enabled: 'false', destination: 'automatic' });
    await screenshot(program.app, 'contacts-01-cards-off.png');

    await captureSwitch().click();
    await waitFor('the switch on', async () => (await captureSwitch().getAttribute('aria-checked')) === 'true');
    await destinationSelect().selectByAttribute('value', 'local');
    await waitFor('the destination saved', async () => (await destinationSelect().isEnabled()) && existsSync(configFile(program.session.env, 'contact-destination-v1.json')));
    expect(await mainInvoke('get_contact_destination_preference')).toEqual({ specVersion: '1.0', mode: 'local' });
    await screenshot(program.app, 'contacts-02-cards-on.png');

    // The session is restored at the start: no sign-in, straight to the dashboard.
    await program.restart();
    await waitForHeading(program.app, 'Dashboard', 'contacts-failed-restore.png');
    await openSettings();
    expect(await settingsShown()).toEqual({ enabled: 'true', destination: 'local' });
    // The card's one switch is the business switch; the local one stays off.
    expect(await mainInvoke('get_unknown_caller_business_capture_preference')).toEqual({ specVersion: '1.0', enabled: true });
    expect(await mainInvoke('get_unknown_caller_capture_preference')).toEqual({ specVersion: '1.0', enabled: false });
  });

  it('saves a contact from the call-popup window that main then finds, and refuses the save from main', async () => {
    // Nobody wrote the book yet: an unknown caller opens the capture form, the call-popup window.
    callId = `call-${randomUUID()}`;
    await inject({ callId, providerKey: PROVIDER, fromNumber: CALLER, direction: 'inbound', status: 'ringing', sequence: 0 });
    await switchToPopup();
    await program.app.browser.$('h1=Anrufnummer konnte nicht zugeordnet werden').waitForDisplayed({ timeout: TIMEOUT });
    expect(contactBookExists(program.session.env)).toBe(false);

    await expect(invoke(program.app.browser, 'upsert_local_contact', SAVED)).resolves.toEqual({ ok: true, value: SAVED });
    expect(contactBookExists(program.session.env)).toBe(true);
    expect(contactBookKeyStored(program.session.env)).toBe(true);
    // The book and its reading commands belong to main.
    await expect(invoke(program.app.browser, 'lookup_local_contact', { phoneNumber: SAVED.phoneNumber })).resolves.toEqual({
      ok: false,
      error: 'UNKNOWN_CALLER_PREFERENCE_CALLER_FORBIDDEN',
    });

    await expect(mainCall('upsert_local_contact', { phoneNumber: '+4940333223', displayName: 'Nicht von main' })).resolves.toEqual({
      ok: false,
      error: 'LOCAL_CONTACT_CALLER_FORBIDDEN',
    });
    expect(await mainInvoke('lookup_local_contact', { phoneNumber: SAVED.phoneNumber })).toEqual(SAVED);
    expect(await mainInvoke('lookup_local_contact', { phoneNumber: '+4940333223' })).toBeNull();
    const scope = await businessOperationScope(program.app.browser);
    expect(await mainInvoke('search_local_contacts', { query: 'ärger', expectedAccountScope: scope })).toEqual({
      results: [{ recordReference: 'local-0', displayName: SAVED.displayName, phoneNumbers: [SAVED.phoneNumber] }],
      truncated: false,
    });
    expect(await mainInvoke('search_local_contacts', { query: '040 333 222', expectedAccountScope: scope })).toMatchObject({
      results: [{ recordReference: 'local-0' }],
    });
  });

  it('places the new pop-up above the provider window, and a saved position wins afterwards', async () => {
    // The capture form was placed when its window was made, with nothing saved yet.
    const placed = await popupRect();
    expect({ x: placed.x, y: placed.y }).toEqual(defaultPosition(placed.width, placed.height));
    // 420 x 430 for the local capture form: x 1514 clamped to 1500, y 398.
    expect(placed).toEqual({ x: 1500, y: 398, width: 420, height: 430 });
    // Its move there was saved as the last position.
    await waitFor('the position saved', () => existsSync(configFile(program.session.env, 'popup-window-placement-v1.json')));

    await program.app.browser.setWindowRect(140, 160, null, null);
    await waitFor('the window moved', async () => (await popupRect()).x === 140);
    await expect(mainCall('save_popup_window_placement', { windowLabel: 'call-popup' })).resolves.toEqual({ ok: true, value: null });
    expect(JSON.parse(readFileSync(configFile(program.session.env, 'popup-window-placement-v1.json'), 'utf8'))).toEqual({ version: 1, x: 140, y: 160 });

    await switchToPopup();
    await program.app.browser.setWindowRect(700, 300, null, null);
    await waitFor('the window moved away', async () => (await popupRect()).x === 700);
    const restored = await mainCall('restore_popup_window_placement', {
      windowLabel: 'call-popup',
      defaultPlacement: { strategy: 'above_provider_window', referenceWindow: REFERENCE },
    });
    expect(restored).toEqual({ ok: true, value: true });
    await waitFor('the window back at the saved position', async () => {
      const rect = await popupRect();
      return rect.x === 140 && rect.y === 160;
    });
    // Only main places windows, and only the two pop-up windows.
    await expect(mainCall('restore_popup_window_placement', { windowLabel: 'main' })).resolves.toEqual({
      ok: false,
      error: 'POPUP_PLACEMENT_TARGET_FORBIDDEN',
    });
    await switchToPopup();
    await expect(invoke(program.app.browser, 'save_popup_window_placement', { windowLabel: 'call-popup' })).resolves.toEqual({
      ok: false,
      error: 'POPUP_PLACEMENT_CALLER_FORBIDDEN',
    });

    // The window goes with the click, so the driver may not see the click's end.
    await program.app.browser.$('button=Abbrechen').click().catch((error: unknown) => {
      if (!String(error).includes('no such window')) throw error;
    });
    await program.app.browser.switchToWindow(program.mainHandle);
    await waitForPopupGone('the capture form closed');
  });

  it('saves a pop-up layout and loads it again, also after a restart', async () => {
    expect(await mainInvoke('load_popup_layout')).toBeNull();
    expect(await mainInvoke('save_popup_layout', { layout: LAYOUT })).toBeNull();
    expect(await mainInvoke('load_popup_layout')).toEqual(LAYOUT);
    await program.restart();
    await waitForHeading(program.app, 'Dashboard', 'contacts-failed-restore-layout.png');
    expect(await mainInvoke('load_popup_layout')).toEqual(LAYOUT);
    await expect(mainCall('save_popup_layout', { layout: { ...LAYOUT, widthPx: 721 } })).resolves.toEqual({ ok: false, error: 'POPUP_LAYOUT_INVALID' });
    expect(await mainInvoke('load_popup_layout')).toEqual(LAYOUT);
  });

  it("removes the book, the destination and the layout at another tenant's sign-in, and keeps the switches", async () => {
    const before = storedTenant(program.session.env);
    for (const name of ['contact-destination-v1.json', 'popup-layout-v1.json', 'unknown-caller-business-capture-v1.json', 'popup-window-placement-v1.json'])
      expect(existsSync(configFile(program.session.env, name)), name).toBe(true);
    expect(contactBookExists(program.session.env)).toBe(true);

    await program.app.browser.$('button=Abmelden').click();
    await heading(program.app.browser, 'Willkommen zurück').waitForDisplayed({ timeout: TIMEOUT });
    await waitFor('the refresh token to go', () => !refreshTokenStored(program.session.env), 30_000);
    // Signing out removes nothing of the account.
    expect(contactBookExists(program.session.env)).toBe(true);
    expect(existsSync(configFile(program.session.env, 'contact-destination-v1.json'))).toBe(true);

    await signIn(program.app, EMAIL_B);
    expect(storedTenant(program.session.env)).not.toBe(before);
    expect(contactBookExists(program.session.env)).toBe(false);
    expect(contactBookKeyStored(program.session.env)).toBe(false);
    expect(existsSync(configFile(program.session.env, 'contact-destination-v1.json'))).toBe(false);
    expect(existsSync(configFile(program.session.env, 'popup-layout-v1.json'))).toBe(false);
    expect(existsSync(configFile(program.session.env, 'unknown-caller-business-capture-v1.json'))).toBe(true);
    expect(existsSync(configFile(program.session.env, 'popup-window-placement-v1.json'))).toBe(true);

    expect(await mainInvoke('lookup_local_contact', { phoneNumber: SAVED.phoneNumber })).toBeNull();
    expect(await mainInvoke('get_contact_destination_preference')).toEqual({ specVersion: '1.0', mode: 'automatic' });
    expect(await mainInvoke('load_popup_layout')).toBeNull();
    expect(await mainInvoke('get_unknown_caller_business_capture_preference')).toEqual({ specVersion: '1.0', enabled: true });
    await openSettings();
    expect(await settingsShown()).toEqual({ enabled: 'true', destination: 'automatic' });
  });

  it('shows both cards failed when their files cannot be read', async () => {
    await program.restart(() => {
      writeFileSync(configFile(program.session.env, 'unknown-caller-business-capture-v1.json'), '{"version":1,"enabled":"ja"}');
      writeFileSync(configFile(program.session.env, 'contact-destination-v1.json'), `{"specVersion":"1.0","mode":"automatic"${' '.repeat(1_100)}}`);
    });
    await waitForHeading(program.app, 'Dashboard', 'contacts-failed-restore-broken.png');
    await openSettings();
    await program.app.browser.$('p=Unbekannte-Anrufer-Einstellung konnte nicht geladen werden').waitForDisplayed({ timeout: TIMEOUT });
    await program.app.browser.$('p=Speicherziel konnte nicht geladen werden').waitForDisplayed({ timeout: TIMEOUT });
    await screenshot(program.app, 'contacts-03-cards-failed.png');
    await expect(mainCall('get_unknown_caller_business_capture_preference')).resolves.toEqual({ ok: false, error: 'UNKNOWN_CALLER_PREFERENCE_INVALID' });
    await expect(mainCall('get_contact_destination_preference')).resolves.toEqual({ ok: false, error: 'CONTACT_DESTINATION_UNAVAILABLE' });
  });
});
