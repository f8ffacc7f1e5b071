import { invoke } from './appDriver';
import { waitFor } from './desktopSession';

// The main window and the call pop-up as the driver sees them. The pop-up is a related view of the
// main window: a further window handle once it exists. `current` answers the suite's browser and
// main window handle of the moment (a restart changes both).
export function appWindows(current: () => { browser: WebdriverIO.Browser; mainHandle: string }) {
  const popupHandle = async (): Promise<string | undefined> => {
    const { browser, mainHandle } = current();
    return (await browser.getWindowHandles()).find((handle) => handle !== mainHandle);
  };
  // A command from the main window: its outcome, or (mainInvoke) its value.
  const mainCall = async (command: string, args: object = {}) => {
    const { browser, mainHandle } = current();
    await browser.switchToWindow(mainHandle);
    return invoke(browser, command, args);
  };
  return {
    popupHandle,
    mainCall,
    mainInvoke: async (command: string, args: object = {}): Promise<unknown> => {
      const outcome = await mainCall(command, args);
      if (!outcome.ok) throw new Error(`${command} failed: ${JSON.stringify(outcome.error)}`);
      return outcome.value;
    },
    switchToPopup: async (): Promise<void> => {
      let handle: string | undefined;
      await waitFor('the call pop-up window', async () => (handle = await popupHandle()) !== undefined);
      await current().browser.switchToWindow(handle!);
    },
    waitForPopupGone: async (what: string) => waitFor(what, async () => (await popupHandle()) === undefined),
  };
}
