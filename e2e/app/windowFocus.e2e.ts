import { randomUUID } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import type { CallSignalInput } from '../../tools/service-doubles/src/relay';
import { openPage, TIMEOUT, waitFor } from './desktopSession';
import { appWindows } from './popupWindows';
import { signedInProgram } from './signedInProgram';
import { startPrivateDisplay, XUser, type PrivateDisplay } from './xDisplay';

// Who gets the keyboard, with real X key and button events on a display of the suite's own, once
// under a window manager (openbox) and once on a bare X server, where no one but the program moves
// the X focus. Keys typed into the main window stay there while a call pop-up appears; the pop-up
// takes the keyboard only when the user clicks it; the designer's preview takes it when the user
// opens it; a click into the main window always gives it the keyboard back.

const EMAIL = 'tamara@example.com';
const MAIN_TITLE = 'Vir-Evazove';
const POPUP_TITLE = 'Kontakt ergänzen';
const PREVIEW_TITLE = 'Popup-Vorschau';
const PROVIDER = 'webex-calling';
const SEARCH_FIELD = '.contacts-search-form input';
const NAME_FIELD = 'input[autocomplete="name"]';
const WIDTH_FIELD = 'input[aria-label="Fensterbreite"]';

type Acknowledgements = { acknowledged: string[] };

describe.each([
  { screen: 'under a window manager', windowManager: true },
  { screen: 'on an X server without a window manager', windowManager: false },
])('the keyboard focus $screen', ({ windowManager }) => {
  let display: PrivateDisplay | undefined;
  let user!: XUser;
  const program = signedInProgram({
    users: { [EMAIL]: 'Tastwerk GmbH' },
    prepare: async ({ onClose }) => {
      display = await startPrivateDisplay({ windowManager });
      onClose(() => display?.close());
      user = new XUser(display.display);
      return { DISPLAY: display.display };
    },
  });
  const browser = () => program.app.browser;
  const { mainInvoke, switchToPopup, waitForPopupGone } = appWindows(() => ({ browser: program.app.browser, mainHandle: program.mainHandle }));
  const shot = (name: string) => user.screenshot(`app-focus-${windowManager ? 'wm' : 'bare'}-${name}.png`);

  // The centre of an element of the current window's page (a CSS selector, or a button's text), in
  // the page's pixels, which are the window's.
  const centreOf = async (selector: string) => {
    const centre = await browser().execute((wanted: string) => {
      const element = wanted.startsWith('button=')
        ? Array.from(document.querySelectorAll('button')).find((button) => button.textContent?.trim() === wanted.slice('button='.length))
        : document.querySelector(wanted);
      const box = element?.getBoundingClientRect();
      return box ? { x: box.left + box.width / 2, y: box.top + box.height / 2 } : null;
    }, selector);
    if (!centre) throw new Error(`no ${selector} on the page`);
    return centre;
  };
  const valueOf = (selector: string) => browser().execute((wanted: string) => document.querySelector<HTMLInputElement>(wanted)?.value ?? null, selector);
  // A real click into an element of the main window, as the user's mouse does it.
  const clickIntoMain = async (selector: string) => {
    await browser().switchToWindow(program.mainHandle);
    const { x, y } = await centreOf(selector);
    user.click(await user.waitForWindow(MAIN_TITLE), x, y);
  };
  const keyboardAt = (title: string) => waitFor(`the keyboard in "${title}"`, () => user.focusedTitle() === title);
  const ringUnknown = async () => {
    const signal: Omit<CallSignalInput, 'targetUserId'> = {
      callId: `call-${randomUUID()}`,
      providerKey: PROVIDER,
      fromNumber: `+4940${Math.floor(1_000_000 + Math.random() * 8_000_000)}`,
      direction: 'inbound',
      status: 'ringing',
      sequence: 0,
    };
    return program.doubles.control<{ eventId: string }>('call-signals', { signal, eventId: randomUUID() });
  };
  const acknowledged = async (eventId: string) => (await program.doubles.control<Acknowledgements>('acknowledgements')).acknowledged.includes(eventId);

  it('keeps the keys typed into the main window there while a call pop-up appears', async () => {
    await program.relayConnected();
    // An unknown caller opens the capture form, whose name field would take stray keys.
    await mainInvoke('set_unknown_caller_capture_preference', { enabled: true });
    await mainInvoke('set_contact_destination_preference', { preference: { specVersion: '1.0', mode: 'local' } });
    await openPage(program.app, 'Kontakte', 'Suchen & anrufen');
    await clickIntoMain(SEARCH_FIELD);
    await keyboardAt(MAIN_TITLE);
    await user.type('Maria');
    await waitFor('the first word in the search field', async () => (await valueOf(SEARCH_FIELD)) === 'Maria');

    // Typing goes on from before the call comes until a few words after its pop-up is shown.
    const during = ' ruft gerade an';
    const typing = user.type(during);
    const { eventId } = await ringUnknown();
    await typing;
    let typed = `Maria${during}`;
    let after = 0;
    for (let word = 0; after < 3; word += 1) {
      if (word > 100) throw new Error('the call pop-up did not appear');
      if (after > 0 || (user.visibleWindow(POPUP_TITLE) !== undefined && (await acknowledged(eventId)))) after += 1;
      const next = ` w${word}`;
      await user.type(next);
      typed += next;
    }
    await waitFor('every key in the search field', async () => (await valueOf(SEARCH_FIELD)) === typed, 10_000);
    expect(user.focusedTitle()).toBe(MAIN_TITLE);
    shot('01-typed-past-popup');

    // The pop-up's own field got none of them.
    await switchToPopup();
    await browser().$(NAME_FIELD).waitForDisplayed({ timeout: TIMEOUT });
    expect(await valueOf(NAME_FIELD)).toBe('');
    expect(user.focusedTitle()).toBe(MAIN_TITLE);
  });

  it('gives the pop-up the keyboard when the user clicks it, and the main window takes it back when clicked', async () => {
    await switchToPopup();
    const { x, y } = await centreOf(NAME_FIELD);
    user.click(await user.waitForWindow(POPUP_TITLE), x, y);
    await keyboardAt(POPUP_TITLE);
    await user.type('Maria Schulze');
    await waitFor('the name typed into the pop-up', async () => (await valueOf(NAME_FIELD)) === 'Maria Schulze');
    shot('02-typed-into-popup');

    await clickIntoMain(SEARCH_FIELD);
    await keyboardAt(MAIN_TITLE);
    user.key('ctrl+a');
    await user.type('Bremen');
    await waitFor('the search field typed over', async () => (await valueOf(SEARCH_FIELD)) === 'Bremen');
    await switchToPopup();
    expect(await valueOf(NAME_FIELD)).toBe('Maria Schulze');

    const cancel = await centreOf('button=Abbrechen');
    user.click(await user.waitForWindow(POPUP_TITLE), cancel.x, cancel.y);
    await waitForPopupGone('the capture form closed');
  });

  it('gives the preview the keyboard when the user opens it, and the main window takes it back when clicked', async () => {
    await browser().switchToWindow(program.mainHandle);
    await openPage(program.app, 'Popup anpassen', 'Popup anpassen');
    await browser().$('button=Live-Vorschau einblenden').waitForDisplayed({ timeout: TIMEOUT });
    await clickIntoMain('button=Live-Vorschau einblenden');
    await user.waitForWindow(PREVIEW_TITLE);
    await keyboardAt(PREVIEW_TITLE);
    shot('03-preview-opened');

    await clickIntoMain(WIDTH_FIELD);
    await keyboardAt(MAIN_TITLE);
    user.key('ctrl+a');
    await user.type('480');
    await waitFor('the width typed into the main window', async () => (await valueOf(WIDTH_FIELD)) === '480');
    // The preview follows the size, and does not take the keyboard for it.
    expect(user.focusedTitle()).toBe(MAIN_TITLE);
    shot('04-typed-beside-preview');
  });
});
