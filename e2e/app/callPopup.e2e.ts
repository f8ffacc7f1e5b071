import { randomUUID } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { CallSignalInput } from '../../tools/service-doubles/src/relay';
import { invoke, startApp, type AppSession } from './appDriver';
import { startDeliveryDoubles, type DeliveryDoubles } from './deliveryDoubles';
import { heading, screenshot, signIn, startDesktopSession, stopDesktopSession, TIMEOUT, waitFor, type DesktopSession } from './desktopSession';

// The call pop-up in the real program: an unknown caller opens the capture form, the saved name
// is in the local book, and the next call from that number opens the known-caller pop-up, which the
// call's end closes again.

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
    await waitForPopupGone('the known-caller pop-up to close after the call ended');
    // The terminal close waits about four seconds.
    expect(Date.now() - ended).toBeGreaterThanOrEqual(3_500);
  });
});
