import { randomUUID } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { LEXWARE_DEFAULT_KEY } from '../../tools/service-doubles/src/lexware';
import { startBusinessDoubles, type BusinessDoubles } from './businessDoubles';
import { appWindows } from './popupWindows';
import { openPage, screenshot, TIMEOUT, waitFor } from './desktopSession';
import { signedInProgram } from './signedInProgram';

// A key the business system refuses, in the real program: Lexware connected by key on the integrations
// page names its caller in the pop-up; once Lexware answers 401 (the key revoked there), the first
// refused lookup shows on Lexware's card and on the dashboard's business card that it must be connected
// again; a new key typed on the card, or the next lookup Lexware answers, clears it. The refused lookups
// ring from a number the kept copy of the book does not hold, which reads the book afresh.

const EMAIL = 'lea@example.com';
const CALLER = '+4930555111';
// A number Lexware's book does not hold: its lookup reads the book afresh instead of answering from the
// copy kept in memory, so it is the lookup that meets a refused key at once.
const STRANGER = '+4930555999';
const NAME = 'Lena Lex';
const NEW_KEY = 'lexware-double-api-key-0000000002';
const PROVIDER = 'webex-calling';
const LEXWARE_CARD = 'Lexware Office';

describe('a refused business key in the real program', () => {
  let business: BusinessDoubles;
  const program = signedInProgram({
    users: { [EMAIL]: 'Nordlicht GmbH' },
    prepare: async ({ onClose }) => {
      business = await startBusinessDoubles();
      onClose(() => business.close());
      return business.env;
    },
    timeout: 240_000,
  });

  const browser = () => program.app.browser;
  const { switchToPopup, waitForPopupGone } = appWindows(() => ({ browser: program.app.browser, mainHandle: program.mainHandle }));
  const card = (name: string) => browser().$(`//article[@aria-label="${name}"]`);
  const cardText = async (name: string) => (await card(name).getText()).replace(/\s+/gu, ' ');
  const waitForCard = async (name: string, text: string) => {
    try {
      await waitFor(`"${text}" on the ${name} card`, async () => (await cardText(name)).includes(text));
    } catch (error) {
      await screenshot(program.app, 'app-reconnect-failed-card.png').catch(() => undefined);
      console.error(`the ${name} card shows: ${await cardText(name).catch(() => '')}`);
      throw error;
    }
  };
  const businessCard = () => browser().$('//*[contains(@class,"dashboard-card")][.//span[normalize-space()="Business-System"]]');
  const businessCardText = async () => (await businessCard().getText()).replace(/\s+/gu, ' ');
  const refusedLookups = async () =>
    (await business.requests('lexware')).filter((request) => request.target.startsWith('/v1/contacts') && request.status === 401).length;

  // A call from the Lexware contact that rings, then ends; the main window stays where it is.
  const call = async (during?: () => Promise<void>, fromNumber = CALLER) => {
    const callId = `call-${randomUUID()}`;
    const signal = (status: 'ringing' | 'ended', sequence: number) =>
      program.doubles.control('call-signals', {
        signal: { callId, providerKey: PROVIDER, fromNumber, direction: 'inbound', status, sequence, ...(status === 'ended' ? { durationSeconds: 3 } : {}) },
        eventId: randomUUID(),
      });
    await signal('ringing', 0);
    try {
      await during?.();
    } finally {
      await signal('ended', 1);
      await browser().switchToWindow(program.mainHandle);
    }
  };
  const callNamesTheCaller = () =>
    call(async () => {
      await switchToPopup();
      await browser().$(`//*[text()[contains(., "${NAME}")]]`).waitForDisplayed({ timeout: TIMEOUT });
      await browser().switchToWindow(program.mainHandle);
    }).then(() => waitForPopupGone('the pop-up to close after the call'));
  const typeKey = async (key: string) => {
    await card(LEXWARE_CARD).$('button').click();
    const dialog = browser().$(`//*[@role="dialog"][.//h2[normalize-space()="${LEXWARE_CARD} verbinden"]]`);
    await dialog.waitForDisplayed({ timeout: TIMEOUT });
    await browser().$('input[name="credential"]').setValue(key);
    await browser().$('//*[@role="dialog"]//button[normalize-space()="Verbinden"]').click();
  };

  it('connects Lexware by key, and a call from a Lexware contact names the caller', async () => {
    await program.relayConnected();
    await business.control('lexware', 'contacts', {
      contacts: [{ version: 1, roles: { customer: { number: 10_001 } }, person: { firstName: 'Lena', lastName: 'Lex' }, phoneNumbers: { business: ['030 555111'] }, archived: false }],
    });
    await openPage(program.app, 'Integrationen', 'Integrationen hinzufügen');
    await waitForCard(LEXWARE_CARD, 'Hinzufügen');
    await typeKey(LEXWARE_DEFAULT_KEY);
    await waitForCard(LEXWARE_CARD, 'Verbunden');
    await callNamesTheCaller();
    expect(await refusedLookups()).toBe(0);
  });

  it('shows "Erneut verbinden" on the card after the first lookup Lexware refuses, and on the dashboard', async () => {
    await business.control('lexware', 'revoke', {});
    await call(async () => {
      await waitFor('the lookup refused with a 401', async () => (await refusedLookups()) === 1);
      await waitForCard(LEXWARE_CARD, 'Erneut verbinden');
    }, STRANGER);
    expect(await cardText(LEXWARE_CARD)).toContain('API-Schlüssel vom Anbieter abgelehnt');
    // The way back is in place: the card's button connects again.
    expect(await card(LEXWARE_CARD).$('button').getText()).toBe('Verbinden');
    expect(await card(LEXWARE_CARD).$('button').isEnabled()).toBe(true);
    expect(await refusedLookups()).toBe(1);
    // The overview's business slot, which holds Lexware alone, says so too.
    expect(await browser().$('//*[@role="group" and @aria-label="1 Business-Integrationen verbunden"]').getText()).toContain('Erneut verbinden');
    await screenshot(program.app, 'app-reconnect-01-card.png');

    await openPage(program.app, 'Dashboard', 'Dashboard');
    await waitFor('the business card asking for a new connection', async () => (await businessCardText()).includes('Erneut verbinden'));
    expect(await businessCardText()).toContain('Lexware Office erneut verbinden');
    await screenshot(program.app, 'app-reconnect-02-dashboard.png');
    await businessCard().$('button[aria-label="Lexware Office unter Integrationen erneut verbinden"]').click();
    await browser().$('//h2[normalize-space()="Integrationen hinzufügen"]').waitForDisplayed({ timeout: TIMEOUT });
    await waitForCard(LEXWARE_CARD, 'Erneut verbinden');
  });

  it('clears it once a new key is typed on the card, and the next call names the caller again', async () => {
    await business.control('lexware', 'credentials', { token: NEW_KEY });
    await typeKey(NEW_KEY);
    await waitForCard(LEXWARE_CARD, 'Verbunden');
    expect(await cardText(LEXWARE_CARD)).not.toContain('Erneut verbinden');
    await callNamesTheCaller();
    await openPage(program.app, 'Dashboard', 'Dashboard');
    await waitFor('the business card connected', async () => (await businessCardText()).includes('Verbunden'));
    expect(await businessCardText()).not.toContain('Erneut verbinden');
  });

  it('clears it when the next lookup Lexware answers', async () => {
    await openPage(program.app, 'Integrationen', 'Integrationen hinzufügen');
    await business.control('lexware', 'faults', { fault: 'unauthorized', count: 1, path: '/v1/contacts' });
    await call(() => waitForCard(LEXWARE_CARD, 'Erneut verbinden'), STRANGER);
    await callNamesTheCaller();
    await waitForCard(LEXWARE_CARD, 'Verbunden');
    expect(await cardText(LEXWARE_CARD)).not.toContain('Erneut verbinden');
    await screenshot(program.app, 'app-reconnect-03-answered-again.png');
  });
});
