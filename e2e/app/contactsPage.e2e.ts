import { beforeAll, describe, expect, it } from 'vitest';
import type { DialRecord } from '../../tools/service-doubles/src/relay';
import { generateContacts, MAX_CONTACTS, writeContactBook, type BookContact } from './contactBook';
import { heading, openPage, screenshot, signIn, TIMEOUT, waitFor, waitForHeading } from './desktopSession';
import { callRecord, writeCallRecords } from './journalRecords';
import { signedInProgram } from './signedInProgram';

// The contacts page of the real program with a local book of 9,999 contacts: searches by name and by
// digits, the truncation line, dialling through the relay double and its failure, saving an unknown
// caller from the call history as the book's 10,000th contact, and nothing of it for another tenant.

const EMAIL = 'emil@example.com';
const OTHER_TENANT_EMAIL = 'ida@example.com';
const PROVIDER = 'webex-calling';
const SEARCH_FIELD = 'aria/Name oder Telefonnummer';
const UNKNOWN_CALLER = '+4940123987';
const SAVED_NAME = 'Hanna Hafenmeister';
// 21 contacts of the book share this name, one more than a search shows.
const SHARED_NAME = 'Ostwind';
const NO_MATCHES = 'Keine wählbaren Kontakte gefunden.';
const TRUNCATED = 'Weitere Treffer möglich in Lokales Telefonbuch. Bitte Suche eingrenzen.';

// One short of the book's limit of 10,000: the caller saved from the history fills it.
function book(): { contacts: BookContact[]; sought: BookContact } {
  const { contacts } = generateContacts(MAX_CONTACTS - 1);
  for (let n = 0; n < 21; n++) {
    const at = 500 + n * 400;
    contacts[at] = { ...contacts[at]!, displayName: `Zacharias ${SHARED_NAME} ${n + 1}` };
  }
  return { contacts, sought: contacts[4711]! };
}

describe('the contacts page in the real program', () => {
  const program = signedInProgram({
    users: { [EMAIL]: 'Hafenkontor GmbH', [OTHER_TENANT_EMAIL]: 'Binnenland AG' },
    prepare: async ({ doubles }) => {
      await doubles.control('provider-connections', { providerKey: PROVIDER, status: 'connected' });
    },
  });
  const { contacts, sought } = book();
  const callButtonOf = (contact: { displayName: string; phoneNumber: string }) => program.app.browser.$(`button[aria-label="${contact.displayName} unter ${contact.phoneNumber} wählen"]`);
  const statusLines = () => program.app.browser.execute(() => Array.from(document.querySelectorAll('.contacts-status p')).map((line) => line.textContent ?? ''));
  const resultButtons = () => program.app.browser.execute(() => Array.from(document.querySelectorAll('.contacts-source button')).map((button) => button.getAttribute('aria-label') ?? ''));
  const dials = async () => (await program.doubles.control<{ dials: DialRecord[] }>('dials')).dials;

  async function search(query: string): Promise<void> {
    const field = program.app.browser.$(SEARCH_FIELD);
    await field.waitForEnabled({ timeout: TIMEOUT });
    await field.setValue(query);
    await program.app.browser.$('button=Suchen').click();
    // The search ran once the field takes input again.
    await program.app.browser.$('button=Suchen').waitForEnabled({ timeout: TIMEOUT });
  }

  async function callTargetsReady(): Promise<void> {
    await program.app.browser.$('//p[starts-with(normalize-space(), "Anrufen über ")]').waitForDisplayed({ timeout: TIMEOUT });
  }

  beforeAll(async () => {
    // The book is read with its key at the next start; the sign-in bound the account first.
    await program.restart(() => writeContactBook(program.session.env, contacts));
    await waitForHeading(program.app, 'Dashboard', 'failed-contacts-restart.png');
    await program.relayConnected();
  });

  it('finds a contact of the full book by name and by digits', async () => {
    await openPage(program.app, 'Kontakte', 'Suchen & anrufen');
    await search('Kundin 4711');
    await callButtonOf(sought).waitForDisplayed({ timeout: TIMEOUT });
    expect(await resultButtons()).toEqual([`${sought.displayName} unter ${sought.phoneNumber} wählen`]);
    await heading(program.app.browser, 'Lokales Telefonbuch').waitForDisplayed({ timeout: TIMEOUT });
    await screenshot(program.app, 'app-contacts-01-results.png');

    await search('030 1000 4711');
    await callButtonOf(sought).waitForDisplayed({ timeout: TIMEOUT });
    expect(await resultButtons()).toEqual([`${sought.displayName} unter ${sought.phoneNumber} wählen`]);
  });

  it('shows 20 of 21 matches with the truncation line', async () => {
    await search(SHARED_NAME);
    await waitFor('the truncation line', async () => (await statusLines()).includes(TRUNCATED));
    const shown = await resultButtons();
    expect(shown).toHaveLength(20);
    expect(shown.every((label) => label.startsWith(`Zacharias ${SHARED_NAME} `))).toBe(true);
    expect(await statusLines()).not.toContain(NO_MATCHES);
    await screenshot(program.app, 'app-contacts-02-truncated.png');
  });

  it('dials the chosen number through the relay, and tells a failed dial', async () => {
    await callTargetsReady();
    await search('Kundin 4711');
    await callButtonOf(sought).waitForEnabled({ timeout: TIMEOUT });
    await callButtonOf(sought).click();
    await waitFor('the dial at the relay', async () => (await dials()).length === 1);
    expect(await dials()).toEqual([expect.objectContaining({ providerKey: PROVIDER, destination: sought.phoneNumber })]);
    await waitFor('the call sent', async () => (await statusLines()).includes('Anrufauftrag an die Telefonanlage gesendet.'));
    await screenshot(program.app, 'app-contacts-03-call-sent.png');

    await program.doubles.control('dial-answers', { answers: [{ status: 502, body: { specVersion: '1.0', error: { code: 'PROVIDER_UNAVAILABLE', requestId: 'e2e' } } }] });
    await callButtonOf(sought).waitForEnabled({ timeout: TIMEOUT });
    await callButtonOf(sought).click();
    await waitFor('the failed call', async () =>
      (await statusLines()).includes('Der Anrufstart konnte nicht bestätigt werden. Prüfe deine Telefonanlage, bevor du erneut wählst.'),
    );
    expect(await dials()).toHaveLength(2);
    await screenshot(program.app, 'app-contacts-04-call-failed.png');
  });

  it('saves an unknown caller from the call history into the book, where the page then finds it', async () => {
    await writeCallRecords(program.app.browser, [{ ...callRecord('contacts', 0, Date.now() - 60_000, 60_000), direction: 'inbound', status: 'ended', remoteNumber: UNKNOWN_CALLER }]);
    await openPage(program.app, 'Anruf-Historie', 'Anruf-Historie');
    const row = program.app.browser.$(`//li[contains(@class, "history-record")][.//button[@aria-label="${UNKNOWN_CALLER} anrufen"]]`);
    await row.waitForDisplayed({ timeout: TIMEOUT });
    const add = row.$('button=Kontakt hinzufügen');
    await add.waitForEnabled({ timeout: TIMEOUT });
    await add.click();
    const name = program.app.browser.$('form[aria-label="Kontakt hinzufügen"]').$('aria/Name');
    await name.waitForDisplayed({ timeout: TIMEOUT });
    await name.setValue(SAVED_NAME);
    await program.app.browser.$('//p[normalize-space()="Speichern in Lokales Telefonbuch"]').waitForDisplayed({ timeout: TIMEOUT });
    await screenshot(program.app, 'app-contacts-05-history-form.png');
    await program.app.browser.$('button=Kontakt speichern').click();
    try {
      await row.$('button=Kontakt vorhanden').waitForDisplayed({ timeout: 20_000 });
    } catch (error) {
      await screenshot(program.app, 'failed-contacts-history-save.png').catch(() => undefined);
      console.error('the history record shows:', await row.getText().catch(() => ''));
      throw error;
    }
    await row.$(`//ul[@aria-label="Gefundene Kontakte"]//strong[normalize-space()="${SAVED_NAME}"]`).waitForDisplayed({ timeout: TIMEOUT });
    await screenshot(program.app, 'app-contacts-06-history-known.png');

    await openPage(program.app, 'Kontakte', 'Suchen & anrufen');
    await search('Hafenmeister');
    await callButtonOf({ displayName: SAVED_NAME, phoneNumber: UNKNOWN_CALLER }).waitForDisplayed({ timeout: TIMEOUT });
  });

  it('finds nothing of that book after another tenant signed in', async () => {
    await program.app.browser.$('button=Abmelden').click();
    await heading(program.app.browser, 'Willkommen zurück').waitForDisplayed({ timeout: TIMEOUT });
    await signIn(program.app, OTHER_TENANT_EMAIL);
    await openPage(program.app, 'Kontakte', 'Suchen & anrufen');
    for (const query of ['Kundin 4711', SAVED_NAME]) {
      await search(query);
      await waitFor(`no matches for ${query}`, async () => (await statusLines()).includes(NO_MATCHES));
      expect(await resultButtons()).toEqual([]);
    }
  });
});
