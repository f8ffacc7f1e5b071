import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import type { CallSignalInput } from '../../tools/service-doubles/src/relay';
import { invoke } from './appDriver';
import { generateContacts, writeContactBook } from './contactBook';
import { appWindows } from './popupWindows';
import { screenshot, TIMEOUT, waitFor, waitForHeading } from './desktopSession';
import { signedInProgram } from './signedInProgram';

// The call pop-up in the real program: an unknown caller opens the capture form, the saved name
// is in the local book, and the next call from that number opens the known-caller pop-up, which the
// call's end closes again. A moved pop-up opens where it was left; a full book finds its last contact.

const EMAIL = 'carla@example.com';
const CALLER = '+4930777888';
const NAME = 'Jürgen Größe';
const PROVIDER = 'webex-calling';

type Acknowledgements = { acknowledged: string[]; received: string[]; pending: string[] };

describe('the call pop-up in the real program', () => {
  const program = signedInProgram({ users: { [EMAIL]: 'Nordlicht GmbH' } });

  const inject = async (signal: Omit<CallSignalInput, 'targetUserId'>, eventId = randomUUID()) =>
    program.doubles.control<{ eventId: string; text: string }>('call-signals', { signal, eventId });
  const acknowledged = async (eventId: string) =>
    (await program.doubles.control<Acknowledgements>('acknowledgements')).acknowledged.includes(eventId);
  const { mainInvoke, switchToPopup, waitForPopupGone } = appWindows(() => ({ browser: program.app.browser, mainHandle: program.mainHandle }));
  const placementPath = () => join(program.session.env.XDG_CONFIG_HOME!, 'de.zez-ov.cti.test', 'popup-window-placement-v1.json');
  // Written in place: a read during a rewrite sees an incomplete value, which counts as nothing saved.
  const savedPlacement = (): unknown => {
    try {
      return JSON.parse(readFileSync(placementPath(), 'utf8'));
    } catch {
      return null;
    }
  };
  const ring = async (fromNumber: string) => {
    const callId = `call-${randomUUID()}`;
    await inject({ callId, providerKey: PROVIDER, fromNumber, direction: 'inbound', status: 'ringing', sequence: 0 });
    return callId;
  };
  const end = async (callId: string, fromNumber: string) =>
    inject({ callId, providerKey: PROVIDER, fromNumber, direction: 'inbound', status: 'ended', sequence: 1, durationSeconds: 12 });
  // Waits for the pop-up to show `name`; what it shows instead is kept for the report.
  const waitForName = async (name: string, number: string, failureShot: string) => {
    try {
      await program.app.browser.$(`//*[text()[contains(., "${name}")]]`).waitForDisplayed({ timeout: TIMEOUT });
    } catch (error) {
      await screenshot(program.app, failureShot).catch(() => undefined);
      const shown = await program.app.browser.execute(() => `${location.href}: ${document.body.innerText}`).catch(() => '');
      const handles = await program.app.browser.getWindowHandles();
      await program.app.browser.switchToWindow(program.mainHandle);
      const stored = await invoke(program.app.browser, 'lookup_local_contact', { phoneNumber: number }).catch((lookupError: unknown) => String(lookupError));
      console.error(`waiting for "${name}" in ${JSON.stringify(handles)}, the pop-up shows: ${shown}; main's lookup of ${number}: ${JSON.stringify(stored)}`);
      throw error;
    }
  };

  beforeAll(async () => {
    await program.relayConnected();
    expect(await mainInvoke('set_unknown_caller_capture_preference', { enabled: true })).toEqual({ specVersion: '1.0', enabled: true });
    await mainInvoke('set_contact_destination_preference', { preference: { specVersion: '1.0', mode: 'local' } });
  });

  it('opens the capture form for an unknown caller and saves the name into the local book', async () => {
    const callId = `call-${randomUUID()}`;
    const { eventId } = await inject({ callId, providerKey: PROVIDER, fromNumber: CALLER, direction: 'inbound', status: 'ringing', sequence: 0 });
    await switchToPopup();
    await program.app.browser.$('h1=Anrufnummer konnte nicht zugeordnet werden').waitForDisplayed({ timeout: TIMEOUT });
    // Acknowledged only once the pop-up was shown.
    await waitFor('the ringing signal acknowledged', () => acknowledged(eventId));
    await screenshot(program.app, 'app-popup-01-capture.png');

    const name = program.app.browser.$('input[autocomplete="name"]');
    await name.setValue(NAME);
    await program.app.browser.$('button=Speichern').click();
    await waitForPopupGone('the capture form to close after saving');
    expect(await mainInvoke('lookup_local_contact', { phoneNumber: CALLER })).toEqual({ phoneNumber: CALLER, displayName: NAME });
  });

  it('shows the next call from that number with the saved name, and closes it after the call ended', async () => {
    const callId = `call-${randomUUID()}`;
    await inject({ callId, providerKey: PROVIDER, fromNumber: CALLER, direction: 'inbound', status: 'ringing', sequence: 0 });
    await switchToPopup();
    await waitForName(NAME, CALLER, 'app-popup-failed-known.png');
    await screenshot(program.app, 'app-popup-02-known.png');

    const ended = Date.now();
    await inject({ callId, providerKey: PROVIDER, fromNumber: CALLER, direction: 'inbound', status: 'ended', sequence: 1, durationSeconds: 12 });
    await program.app.browser.$('//*[normalize-space(text())="Beendet"]').waitForDisplayed({ timeout: 3_000 });
    await screenshot(program.app, 'app-popup-03-ended.png');
    await waitForPopupGone('the known-caller pop-up to close after the call ended');
    // The terminal close waits about four seconds, and saves the position before it.
    expect(Date.now() - ended).toBeGreaterThanOrEqual(3_500);
    expect(savedPlacement()).toMatchObject({ version: 1 });
  });

  it('reopens a moved pop-up where it was left', async () => {
    const callId = await ring(CALLER);
    await switchToPopup();
    await waitForName(NAME, CALLER, 'app-popup-failed-moved-1.png');
    await program.app.browser.setWindowRect(210, 240, null, null);
    // Saved shortly after the last move.
    await waitFor('the moved position saved', () => JSON.stringify(savedPlacement()) === JSON.stringify({ version: 1, x: 210, y: 240 }));
    await end(callId, CALLER);
    await waitForPopupGone('the moved pop-up to close after the call ended');

    await ring(CALLER);
    await switchToPopup();
    await waitForName(NAME, CALLER, 'app-popup-failed-moved-2.png');
    expect(await program.app.browser.getWindowRect()).toMatchObject({ x: 210, y: 240 });
    await program.app.browser.switchToWindow(program.mainHandle);
  });

  it('finds the last caller of a book of 10,000 contacts', async () => {
    // A book written outside the program is read with its key at the next start.
    const { contacts, last } = generateContacts(10_000);
    await program.restart(() => writeContactBook(program.session.env, contacts));
    await waitForHeading(program.app, 'Dashboard', 'app-popup-failed-restore.png');
    await program.relayConnected();

    const callId = await ring(last.phoneNumber);
    await switchToPopup();
    await waitForName(last.displayName, last.phoneNumber, 'app-popup-failed-last.png');
    await screenshot(program.app, 'app-popup-04-last-of-10000.png');
    await end(callId, last.phoneNumber);
    await waitForPopupGone('the pop-up of the last contact to close');
  });
});
