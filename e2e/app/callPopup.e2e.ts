import { randomUUID } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { CallSignalInput } from '../../tools/service-doubles/src/relay';
import { invoke, startApp, type AppSession } from './appDriver';
import { generateContacts, writeContactBook } from './contactBook';
import { startDeliveryDoubles, type DeliveryDoubles } from './deliveryDoubles';
import {
  heading,
  screenshot,
  signIn,
  startDesktopSession,
  stopDesktopSession,
  TIMEOUT,
  waitFor,
  waitForHeading,
  type DesktopSession,
} from './desktopSession';

// The call pop-up in the real program: an unknown caller opens the capture form, the saved name
// is in the local book, and the next call from that number opens the known-caller pop-up, which the
// call's end closes again. A moved pop-up opens where it was left; a full book finds its last contact.

const EMAIL = 'carla@example.com';
const CALLER = '+4930777888';
const NAME = 'Jürgen Größe';
const PROVIDER = 'webex-calling';

type Acknowledgements = { acknowledged: string[]; received: string[]; pending: string[] };

describe('the call pop-up in the real program', () => {
  let session: DesktopSession;
  let doubles: DeliveryDoubles;
  let app: AppSession | undefined;
  let mainHandle = '';

  const inject = async (signal: Omit<CallSignalInput, 'targetUserId'>, eventId = randomUUID()) =>
    doubles.control<{ eventId: string; text: string }>('call-signals', { signal, eventId });
  const acknowledged = async (eventId: string) =>
    (await doubles.control<Acknowledgements>('acknowledgements')).acknowledged.includes(eventId);
  const mainInvoke = async (command: string, args: object = {}) => {
    await app!.browser.switchToWindow(mainHandle);
    const outcome = await invoke(app!.browser, command, args);
    if (!outcome.ok) throw new Error(`${command} failed: ${JSON.stringify(outcome.error)}`);
    return outcome.value;
  };
  // The pop-up is a related view of the main window: a further window handle once it exists.
  const popupHandle = async (): Promise<string | undefined> =>
    (await app!.browser.getWindowHandles()).find((handle) => handle !== mainHandle);
  const switchToPopup = async (): Promise<void> => {
    let handle: string | undefined;
    await waitFor('the call pop-up window', async () => (handle = await popupHandle()) !== undefined);
    await app!.browser.switchToWindow(handle!);
  };
  const waitForPopupGone = async (what: string) => waitFor(what, async () => (await popupHandle()) === undefined);
  const placementPath = () => join(session.env.XDG_CONFIG_HOME!, 'de.zez-ov.cti.test', 'popup-window-placement-v1.json');
  const savedPlacement = (): unknown => (existsSync(placementPath()) ? JSON.parse(readFileSync(placementPath(), 'utf8')) : null);
  const ring = async (fromNumber: string) => {
    const callId = `call-${randomUUID()}`;
    await inject({ callId, providerKey: PROVIDER, fromNumber, direction: 'inbound', status: 'ringing', sequence: 0 });
    return callId;
  };
  const end = async (callId: string, fromNumber: string) =>
    inject({ callId, providerKey: PROVIDER, fromNumber, direction: 'inbound', status: 'ended', sequence: 1, durationSeconds: 12 });
  // Waits for the pop-up to show `name`; what it shows instead is kept for the report.
  const waitForName = async (name: string, failureShot: string) => {
    try {
      await app!.browser.$(`//*[text()[contains(., "${name}")]]`).waitForDisplayed({ timeout: TIMEOUT });
    } catch (error) {
      await screenshot(app!, failureShot).catch(() => undefined);
      const shown = await app!.browser.execute(() => `${location.href}: ${document.body.innerText}`).catch(() => '');
      console.error(`waiting for "${name}" in ${JSON.stringify(await app!.browser.getWindowHandles())}, the pop-up shows: ${shown}`);
      throw error;
    }
  };

  beforeAll(async () => {
    session = await startDesktopSession();
    doubles = await startDeliveryDoubles();
    doubles.identity.addUser(EMAIL, 'Nordlicht GmbH');
    app = await startApp({ env: session.env });
    await heading(app.browser, 'Willkommen zurück').waitForDisplayed({ timeout: TIMEOUT });
    mainHandle = await app.browser.getWindowHandle();
    await signIn(app, EMAIL);
    await waitFor('the relay connection', async () => (await doubles.control<{ open: number }>('handshakes')).open === 1);
    expect(await mainInvoke('set_unknown_caller_capture_preference', { enabled: true })).toEqual({ specVersion: '1.0', enabled: true });
    await mainInvoke('set_contact_destination_preference', { preference: { specVersion: '1.0', mode: 'local' } });
  });

  afterAll(async () => {
    await app?.close();
    await doubles?.close();
    await stopDesktopSession(session);
  });

  it('opens the capture form for an unknown caller and saves the name into the local book', async () => {
    const callId = `call-${randomUUID()}`;
    const { eventId } = await inject({ callId, providerKey: PROVIDER, fromNumber: CALLER, direction: 'inbound', status: 'ringing', sequence: 0 });
    await switchToPopup();
    await app!.browser.$('h1=Anrufnummer konnte nicht zugeordnet werden').waitForDisplayed({ timeout: TIMEOUT });
    // Acknowledged only once the pop-up was shown.
    await waitFor('the ringing signal acknowledged', () => acknowledged(eventId));
    await screenshot(app!, 'app-popup-01-capture.png');

    const name = app!.browser.$('input[autocomplete="name"]');
    await name.setValue(NAME);
    await app!.browser.$('button=Speichern').click();
    await waitForPopupGone('the capture form to close after saving');
    expect(await mainInvoke('lookup_local_contact', { phoneNumber: CALLER })).toEqual({ phoneNumber: CALLER, displayName: NAME });
  });

  it('shows the next call from that number with the saved name, and closes it after the call ended', async () => {
    const callId = `call-${randomUUID()}`;
    await inject({ callId, providerKey: PROVIDER, fromNumber: CALLER, direction: 'inbound', status: 'ringing', sequence: 0 });
    await switchToPopup();
    await app!.browser.$(`//*[text()[contains(., "${NAME}")]]`).waitForDisplayed({ timeout: TIMEOUT });
    await screenshot(app!, 'app-popup-02-known.png');

    const ended = Date.now();
    await inject({ callId, providerKey: PROVIDER, fromNumber: CALLER, direction: 'inbound', status: 'ended', sequence: 1, durationSeconds: 12 });
    await app!.browser.$('//*[normalize-space(text())="Beendet"]').waitForDisplayed({ timeout: 3_000 });
    await screenshot(app!, 'app-popup-03-ended.png');
    await waitForPopupGone('the known-caller pop-up to close after the call ended');
    // The terminal close waits about four seconds, and saves the position before it.
    expect(Date.now() - ended).toBeGreaterThanOrEqual(3_500);
    expect(savedPlacement()).toMatchObject({ version: 1 });
  });

  it('reopens a moved pop-up where it was left', async () => {
    const callId = await ring(CALLER);
    await switchToPopup();
    await waitForName(NAME, 'app-popup-failed-moved-1.png');
    await app!.browser.setWindowRect(210, 240, null, null);
    // Saved shortly after the last move.
    await waitFor('the moved position saved', () => JSON.stringify(savedPlacement()) === JSON.stringify({ version: 1, x: 210, y: 240 }));
    await end(callId, CALLER);
    await waitForPopupGone('the moved pop-up to close after the call ended');

    await ring(CALLER);
    await switchToPopup();
    await waitForName(NAME, 'app-popup-failed-moved-2.png');
    expect(await app!.browser.getWindowRect()).toMatchObject({ x: 210, y: 240 });
    await app!.browser.switchToWindow(mainHandle);
  });

  it('finds the last caller of a book of 10,000 contacts', async () => {
    // A book written outside the program is read with its key at the next start.
    await app!.close();
    app = undefined;
    const { contacts, last } = generateContacts(10_000);
    writeContactBook(session.env, contacts);
    app = await startApp({ env: session.env });
    await waitForHeading(app, 'Dashboard', 'app-popup-failed-restore.png');
    mainHandle = await app.browser.getWindowHandle();
    await waitFor('the relay connection', async () => (await doubles.control<{ open: number }>('handshakes')).open === 1);

    const callId = await ring(last.phoneNumber);
    await switchToPopup();
    await waitForName(last.displayName, 'app-popup-failed-last.png');
    await screenshot(app!, 'app-popup-04-last-of-10000.png');
    await end(callId, last.phoneNumber);
    await waitForPopupGone('the pop-up of the last contact to close');
  });
});
