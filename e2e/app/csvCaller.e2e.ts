import { randomUUID } from 'node:crypto';
import { resolve } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { discoverCsvWidgets } from '../../packages/connectors/src/providers/csv/widgets';
import { layoutForTemplate } from '../../packages/popup-sdk/src/layout';
import type { CallSignalInput } from '../../tools/service-doubles/src/relay';
import { invoke } from './appDriver';
import { activateConnectors } from './deliveryDoubles';
import { heading, openPage, screenshot, TIMEOUT, waitFor } from './desktopSession';
import { signedInProgram } from './signedInProgram';

// A CSV caller in the real program's pop-up: a list with first and last names, freshly imported,
// names its caller in the pop-up's header without a step in the designer; a pop-up that a second
// call takes over starts at the top.

const EMAIL = 'mia@example.com';
const PROVIDER = 'webex-calling';
const LIST = resolve(import.meta.dirname, 'fixtures', 'kontakte-vorname-nachname.csv');
const JUERGEN = '+49301234567';
const ANNA = '+49309876543';

type Hydration = { discoveryPayload: unknown };

describe('a CSV caller in the pop-up', () => {
  const program = signedInProgram({
    users: { [EMAIL]: 'Feinkost Süd GmbH' },
    prepare: () => activateConnectors(PROVIDER, ['csv']),
  });

  const ring = async (callId: string, fromNumber: string) =>
    program.doubles.control('call-signals', { signal: { callId, providerKey: PROVIDER, fromNumber, direction: 'inbound', status: 'ringing', sequence: 0 } satisfies Omit<CallSignalInput, 'targetUserId'>, eventId: randomUUID() });
  const end = async (callId: string, fromNumber: string) =>
    program.doubles.control('call-signals', { signal: { callId, providerKey: PROVIDER, fromNumber, direction: 'inbound', status: 'ended', sequence: 1, durationSeconds: 3 } satisfies Omit<CallSignalInput, 'targetUserId'>, eventId: randomUUID() });
  const popupHandle = async () => (await program.app.browser.getWindowHandles()).find((handle) => handle !== program.mainHandle);
  const switchToPopup = async () => {
    let handle: string | undefined;
    await waitFor('the call pop-up window', async () => (handle = await popupHandle()) !== undefined);
    await program.app.browser.switchToWindow(handle!);
  };
  const header = async () => (await program.app.browser.execute(() => document.querySelector('.rir-popup-canvas__call-title')?.textContent ?? '')) as string;
  const scrolled = async () => (await program.app.browser.execute(() => document.querySelector('.rir-popup-canvas__content')?.scrollTop ?? -1)) as number;
  const mainInvoke = async (command: string, args: object = {}) => {
    await program.app.browser.switchToWindow(program.mainHandle);
    const outcome = await invoke(program.app.browser, command, args);
    if (!outcome.ok) throw new Error(`${command} failed: ${JSON.stringify(outcome.error)}`);
    return outcome.value;
  };

  beforeAll(() => program.relayConnected());

  it('names the caller of a freshly imported list in the header, with the firm in the contact area', async () => {
    await openPage(program.app, 'Integrationen', 'Integrationen');
    await program.app.browser.$('button[aria-label="CSV-Datei verbinden"]').click();
    await heading(program.app.browser, 'CSV-Datei importieren').waitForDisplayed({ timeout: TIMEOUT });
    await program.app.browser.$('input[type="file"]').addValue(LIST);
    await program.app.browser.$('h3=Vorschau').waitForDisplayed({ timeout: TIMEOUT });
    await program.app.browser.$('button=Sicher importieren').click();
    await program.app.browser.$('h3=Import abgeschlossen').waitForDisplayed({ timeout: TIMEOUT });
    await program.app.browser.$('button=Fertig').click();

    const callId = `call-${randomUUID()}`;
    await ring(callId, JUERGEN);
    await switchToPopup();
    await waitFor('the caller named in the header', async () => (await header()) === 'Jürgen Größe');
    const compact = (await program.app.browser.execute(() => document.querySelector('[aria-label="Kompakte Informationen"]')?.textContent ?? '')) as string;
    expect(compact).toContain('Bäckerei Müller');
    // The note column stays off until the user picks it.
    expect(await program.app.browser.execute(() => document.body.innerText)).not.toContain('Lieber vormittags');
    await screenshot(program.app, 'csv-caller-01-popup.png');
    await end(callId, JUERGEN);
    await program.app.browser.switchToWindow(program.mainHandle);
    await waitFor('the pop-up to close', async () => (await popupHandle()) === undefined);
  });

  it('opens a second call pop-up at the top, not where the first was scrolled to', async () => {
    // A small pop-up that shows every column, as a user makes it: too much to fit, so it scrolls.
    const hydrated = (await mainInvoke('hydrate_business_connector', { providerKey: 'csv' })) as Hydration;
    const fields = discoverCsvWidgets(hydrated.discoveryPayload).map((widget) => ({ ...widget, defaultEnabled: true }));
    const layout = { ...layoutForTemplate('compact', [{ integrationId: 'csv', integrationName: 'CSV-Datei', markDataUrl: null, brandColor: null, widgets: fields }]), heightPx: 240 };
    await mainInvoke('save_popup_layout', { layout });

    const first = `call-${randomUUID()}`;
    const second = `call-${randomUUID()}`;
    await ring(first, JUERGEN);
    await switchToPopup();
    await waitFor('the first caller', async () => (await header()) === 'Jürgen Größe');
    await program.app.browser.execute(() => {
      const content = document.querySelector('.rir-popup-canvas__content');
      if (content) content.scrollTop = content.scrollHeight;
    });
    await waitFor('the first pop-up scrolled down', async () => (await scrolled()) > 0);
    await ring(second, ANNA);
    await waitFor('the second caller in the same window', async () => (await header()) === 'Anna Schäfer');
    expect(await scrolled()).toBe(0);
    await screenshot(program.app, 'csv-caller-02-second-call.png');
    await end(first, JUERGEN);
    await end(second, ANNA);
    await program.app.browser.switchToWindow(program.mainHandle);
    await waitFor('the pop-up to close', async () => (await popupHandle()) === undefined);
  });
});
