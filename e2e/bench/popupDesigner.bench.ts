import type { AppSession } from '../app/appDriver';
import { openPage, waitFor } from '../app/desktopSession';
import { summary } from './benchClock';
import { runRealProgramBench } from './realProgramBench';

// The pop-up designer in the real program (test flavour) against the configuration double:
//   (a) a change in the designer (the "Anrufstatus" switch pressed) -> the live preview window
//       showing it (the status badge there appears or goes), over 200 changes;
//   (b) a cloud save round trip: the designer's "Geräteübergreifend speichern …" line appearing ->
//       going again once the double answered the save.
// Both ends of (a) are pages of the same program and read the wall clock in whole milliseconds
// (Date.now()), so each sample is good to about a millisecond.

const CHANGES = Number(process.env.VIR_BENCH_CHANGES ?? 200);
const SAVES = Number(process.env.VIR_BENCH_SAVES ?? 30);
const WARM_UP = 10;
const EMAIL = 'bench-designer@example.com';
const SAVING = 'Geräteübergreifend speichern …';

type BenchWindow = { __benchSeen?: number[] };

// Keeps, in the current page, the time of every change of `present()`.
async function recordChanges(app: AppSession, what: 'status-badge' | 'saving-line'): Promise<void> {
  await app.browser.execute(
    (kind: string, savingText: string) => {
      const present =
        kind === 'status-badge'
          ? () => document.querySelector('.rir-popup-canvas__call-status') !== null
          : () => Array.from(document.querySelectorAll('[role="status"]')).some((node) => node.textContent?.trim() === savingText);
      const page = window as unknown as BenchWindow;
      page.__benchSeen = [];
      let shown = present();
      new MutationObserver(() => {
        const now = present();
        if (now === shown) return;
        shown = now;
        page.__benchSeen!.push(Date.now());
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    },
    what,
    SAVING,
  );
}

const seen = (app: AppSession) => app.browser.execute(() => (window as unknown as BenchWindow).__benchSeen ?? []);

// Presses the switch as a click in the page would, and answers when.
const pressStatusSwitch = (app: AppSession) =>
  app.browser.execute(() => {
    const at = Date.now();
    document.querySelector<HTMLButtonElement>('button[role="switch"][aria-label^="Anrufstatus "]')!.click();
    return at;
  });

runRealProgramBench(EMAIL, async ({ doubles, app: current }) => {
  const app = current();
  const { browser } = app;
  const main = await browser.getWindowHandle();
  await openPage(app, 'Popup anpassen', 'Popup anpassen');
  await browser.$('button=Live-Vorschau einblenden').waitForEnabled();
  // The first change creates the personal configuration; the rest revise it.
  await pressStatusSwitch(app);
  await waitFor('the personal configuration', () => doubles.configuration.requests().some((request) => request.method === 'POST'));

  await browser.$('button=Live-Vorschau einblenden').click();
  let preview = '';
  await waitFor('the preview window', async () => (preview = (await browser.getWindowHandles()).find((handle) => handle !== main) ?? '') !== '');
  await browser.switchToWindow(preview);
  await browser.$('.rir-popup-canvas').waitForDisplayed();
  await recordChanges(app, 'status-badge');
  await browser.switchToWindow(main);
  await browser.$('button=Live-Vorschau ausblenden').waitForDisplayed();

  const toPreview: number[] = [];
  for (let change = 0; change < WARM_UP + CHANGES; change++) {
    const pressed = await pressStatusSwitch(app);
    await browser.switchToWindow(preview);
    let times: number[] = [];
    await waitFor('the preview showing the change', async () => (times = await seen(app)).length === change + 1);
    await browser.switchToWindow(main);
    if (change >= WARM_UP) toPreview.push(times[change]! - pressed);
  }

  // The last changes' sync goes out first; the saves are counted from a quiet designer on.
  let count = -1;
  while (count !== doubles.configuration.requests().length) {
    count = doubles.configuration.requests().length;
    await new Promise((wake) => setTimeout(wake, 1_500));
  }
  await recordChanges(app, 'saving-line');
  const roundTrips: number[] = [];
  for (let save = 0; save < WARM_UP + SAVES; save++) {
    const before = doubles.configuration.requests().length;
    await pressStatusSwitch(app);
    let times: number[] = [];
    await waitFor('the save answered', async () => (times = await seen(app)).length === 2 * (save + 1));
    if (doubles.configuration.requests().length !== before + 1) throw new Error('a change was saved more than once');
    if (save >= WARM_UP) roundTrips.push(times[2 * save + 1]! - times[2 * save]!);
  }

  console.log(`pop-up designer, real program (test flavour), after ${WARM_UP} warm-up rounds each`);
  console.log(summary(`  (a) change -> preview window showing it, ${CHANGES} changes`, toPreview));
  console.log(summary(`  (b) cloud save round trip to the configuration double, ${SAVES} saves`, roundTrips));
});
