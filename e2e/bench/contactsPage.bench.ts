import type { AppSession } from '../app/appDriver';
import { bookContact, generateContacts, MAX_CONTACTS, writeContactBook } from '../app/contactBook';
import { openPage, waitForHeading } from '../app/desktopSession';
import { callRecord, journalCount, JOURNAL_UPDATED_EVENT } from '../app/journalRecords';
import { summary } from './benchClock';
import { runRealProgramBench } from './realProgramBench';

// The contacts page and the call history in the real program (test flavour) with a local book of
// 10,000 contacts:
//   (a) a search submitted -> its hit shown, by name and by digits apart, 200 searches each;
//   (b) the history page opened with 20,000 journal records, 25 unknown callers on its first page ->
//       every record on it classified ("Kontakt hinzufügen" enabled), and the main thread's longest
//       task meanwhile (the longest gap between turns of a heartbeat posted to the window).
// Both are timed inside the page (performance.now(), which WebKit counts in whole milliseconds).

const SEARCHES = Number(process.env.VIR_BENCH_SEARCHES ?? 200);
const VISITS = Number(process.env.VIR_BENCH_VISITS ?? 10);
const JOURNAL_RECORDS = 20_000;
// Records per WebDriver script, well within its 30 s.
const BATCH = 200;
const WARM_UP = 10;
const EMAIL = 'bench-contacts@example.com';

// Types the query, submits, and answers the milliseconds until the hit's call button is there.
// WebDriver hands the page's promise over settled.
async function timedSearch(app: AppSession, query: string, hitLabel: string): Promise<number> {
  return (await app.browser.execute(
    (text: string, label: string) =>
      new Promise<number>((resolve, reject) => {
        const input = Array.from(document.querySelectorAll('label'))
          .find((node) => node.textContent?.trim() === 'Name oder Telefonnummer')
          ?.control as HTMLInputElement | null;
        const submit = Array.from(document.querySelectorAll('button')).find((node) => node.textContent?.trim() === 'Suchen');
        if (!input || !submit) return reject(new Error('no search form'));
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, text);
        input.dispatchEvent(new Event('input', { bubbles: true }));
        // The typed text is rendered before the submit, as it is for a user.
        setTimeout(() => {
          const hit = () => document.querySelector(`button[aria-label="${label}"]`) !== null;
          const start = performance.now();
          const observer = new MutationObserver(() => {
            if (!hit()) return;
            observer.disconnect();
            resolve(performance.now() - start);
          });
          observer.observe(document.body, { subtree: true, childList: true, attributes: true });
          submit.click();
        }, 0);
      }),
    query,
    hitLabel,
  )) as unknown as number;
}

// Installs in the page a heartbeat that measures the longest main-thread task until it is stopped
// (the longest gap between its turns). It posts to the window itself: WebKit carries a
// MessageChannel's messages through its network process, so a channel heartbeat would load the
// page it measures with IPC.
async function installHeartbeat(app: AppSession): Promise<void> {
  await app.browser.execute(() => {
    const HEARTBEAT = 'vir-bench-heartbeat';
    (window as unknown as { virBenchHeartbeat: () => () => number }).virBenchHeartbeat = () => {
      let last = performance.now();
      let longest = 0;
      let beating = true;
      const beat = (event: MessageEvent) => {
        if (event.source !== window || event.data !== HEARTBEAT) return;
        const now = performance.now();
        longest = Math.max(longest, now - last);
        last = now;
        if (beating) window.postMessage(HEARTBEAT, '*');
        else window.removeEventListener('message', beat);
      };
      window.addEventListener('message', beat);
      window.postMessage(HEARTBEAT, '*');
      return () => {
        beating = false;
        return Math.max(longest, performance.now() - last);
      };
    };
  });
}

// Opens the history from the navigation and answers when its first page is classified, with the
// longest task meanwhile.
type Visit = { classified: number; longestTask: number };
async function timedHistoryVisit(app: AppSession, rows: number): Promise<Visit> {
  return (await app.browser.execute(
    (expected: number) =>
      new Promise<{ classified: number; longestTask: number }>((resolve, reject) => {
        const link = document.querySelector<HTMLAnchorElement>('nav[aria-label="Hauptnavigation"] a[title="Anruf-Historie"]');
        if (!link) return reject(new Error('no history link'));
        const done = () => {
          const records = Array.from(document.querySelectorAll('ul[aria-label="Lokale Anrufe"] > li'));
          if (records.length !== expected) return false;
          return records.every((record) =>
            Array.from(record.querySelectorAll('button')).some((button) => button.textContent?.trim() === 'Kontakt hinzufügen' && !button.disabled),
          );
        };
        const start = performance.now();
        const stopHeartbeat = (window as unknown as { virBenchHeartbeat: () => () => number }).virBenchHeartbeat();
        const observer = new MutationObserver(() => {
          if (!done()) return;
          observer.disconnect();
          const classified = performance.now() - start;
          resolve({ classified, longestTask: stopHeartbeat() });
        });
        observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
        link.click();
      }),
    rows,
  )) as unknown as Visit;
}

// WebKit's own share of such a task: the longest task while the content column only repaints (its
// background changes, nothing is laid out again), measured on the same page.
async function timedColumnRepaint(app: AppSession): Promise<number> {
  return (await app.browser.execute(
    () =>
      new Promise<number>((resolve, reject) => {
        const column = document.querySelector<HTMLElement>('.content');
        if (!column) return reject(new Error('no content column'));
        const stopHeartbeat = (window as unknown as { virBenchHeartbeat: () => () => number }).virBenchHeartbeat();
        column.style.backgroundColor = column.style.backgroundColor === '' ? '#fdfdfd' : '';
        // Two frames: the repaint has been drawn and handed over.
        requestAnimationFrame(() => requestAnimationFrame(() => resolve(stopHeartbeat())));
      }),
  )) as unknown as number;
}

// The journal records written from the page in one go, each through the journal command.
async function writeJournal(app: AppSession, count: number): Promise<void> {
  const newest = Date.now() - 60_000;
  const records = Array.from({ length: count }, (_, n) => callRecord('bench', n, newest, 60_000));
  for (let from = 0; from < count; from += BATCH) {
    const refused = await app.browser.execute(
      (batch: unknown[]) =>
        batch.reduce<Promise<string | null>>(
          (previous, record) =>
            previous.then((failure) =>
              failure !== null
                ? failure
                : fetch('ipc://localhost/upsert_call_journal', {
                    method: 'POST',
                    headers: { 'Content-Type': 'application/json' },
                    body: JSON.stringify({ record }),
                  }).then((answer) => (answer.status === 200 ? null : answer.text())),
            ),
          Promise.resolve(null),
        ),
      records.slice(from, from + BATCH),
    );
    if (refused !== null) throw new Error(`upsert_call_journal refused: ${refused}`);
  }
  await app.browser.execute((event: string) => {
    void fetch('ipc://localhost/' + encodeURIComponent('plugin:event|emit_to'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ target: 'main', event }),
    });
  }, JOURNAL_UPDATED_EVENT);
}

runRealProgramBench(EMAIL, async ({ session, restart }) => {
  // The book is read with its key at the next start; the sign-in bound the account first.
  const app = await restart(() => writeContactBook(session.env, generateContacts(MAX_CONTACTS).contacts));
  await waitForHeading(app, 'Dashboard', 'failed-bench-contacts-restart.png');

  await openPage(app, 'Kontakte', 'Suchen & anrufen');
  const byName: number[] = [];
  const byDigits: number[] = [];
  for (let n = 0; n < WARM_UP + SEARCHES; n++) {
    // Four-digit numbers from 1000 on: one hit each, spread over the book.
    const contact = bookContact(1_000 + ((n * 7_919) % 9_000));
    const label = `${contact.displayName} unter ${contact.phoneNumber} wählen`;
    const name = await timedSearch(app, contact.displayName.split(' ').slice(0, 2).join(' '), label);
    const digits = await timedSearch(app, `030 ${contact.phoneNumber.slice(5, 9)} ${contact.phoneNumber.slice(9)}`, label);
    if (n < WARM_UP) continue;
    byName.push(name);
    byDigits.push(digits);
  }

  console.log(`contacts, real program (test flavour), a book of ${MAX_CONTACTS} contacts`);
  console.log(summary(`  (a) search by name -> hit shown, ${SEARCHES} searches`, byName));
  console.log(summary(`      search by digits -> hit shown, ${SEARCHES} searches`, byDigits));

  await writeJournal(app, JOURNAL_RECORDS);
  const stored = await journalCount(app.browser);
  if (stored !== JOURNAL_RECORDS) throw new Error(`the journal holds ${stored} records`);
  await installHeartbeat(app);
  const classified: number[] = [];
  const longestTasks: number[] = [];
  for (let visit = 0; visit < 1 + VISITS; visit++) {
    await openPage(app, 'Dashboard', 'Dashboard');
    const measured = await timedHistoryVisit(app, 25);
    if (visit === 0) continue;
    classified.push(measured.classified);
    longestTasks.push(measured.longestTask);
  }

  const repaints: number[] = [];
  for (let repaint = 0; repaint < 2 * VISITS; repaint++) repaints.push(await timedColumnRepaint(app));
  await app.browser.execute(() => document.querySelector<HTMLElement>('.content')?.style.removeProperty('background-color'));

  console.log(summary(`  (b) history page with ${JOURNAL_RECORDS} records -> its 25 unknown callers classified, ${VISITS} visits (goal p99 <= 200 ms)`, classified));
  console.log(summary('      longest main-thread task meanwhile (goal <= 16 ms, one frame)', longestTasks));
  console.log(summary('      floor: the longest task while only the content column repaints', repaints));
});
