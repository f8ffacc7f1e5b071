import { build, type Rollup } from 'vite';
import { resolve } from 'node:path';
import { buildSettingsOf } from '../../vite.config';

// The web UI's business connector runtime and native port, bundled from their packages and run in a
// window of the real program, so a suite drives them against the real native side.

export type PageOutcome = { ok: true; value: unknown } | { ok: false; code: string | null; name: string };
export type PageTarget = 'port' | 'runtime' | 'authorizationCheck' | 'stages';

let bundle: Promise<string> | undefined;

function pageBundle(): Promise<string> {
  bundle ??= build({
    configFile: false,
    logLevel: 'warn',
    // The web UI's modules read the test flavour's build settings, as the program's own page does.
    define: { __VIR_BUILD_SETTINGS__: JSON.stringify(buildSettingsOf('loopback', resolve(import.meta.dirname, '../..'))) },
    build: {
      write: false,
      target: 'es2022',
      minify: false,
      lib: { entry: resolve(import.meta.dirname, 'page/businessRuntime.page.ts'), formats: ['iife'], name: 'e2eBusiness' },
    },
  }).then((result) => {
    const [output] = (Array.isArray(result) ? result : [result]) as Rollup.RollupOutput[];
    const chunk = output?.output.find((file) => file.type === 'chunk');
    if (!chunk) throw new Error('the page bundle has no code');
    return chunk.code;
  });
  return bundle;
}

// Installs the runtime in the current window once (a page loaded again loses it).
export async function installPageRuntime(browser: WebdriverIO.Browser): Promise<void> {
  const code = await pageBundle();
  // The script of an automation call is not the page's own evaluation, so the page's policy that
  // forbids eval does not stop it.
  const installed = await browser.execute(
    `if (window.__e2eBusiness === undefined) {\n${code}\n}\nreturn window.__e2eBusiness !== undefined;`,
  );
  if (!installed) throw new Error('the business runtime did not install in the page');
}

export async function pageCall(browser: WebdriverIO.Browser, target: PageTarget, member: string, ...args: unknown[]): Promise<PageOutcome> {
  return (await browser.execute(
    (t: string, m: string, a: unknown[]) =>
      (window as unknown as { __e2eBusiness: { call(t: string, m: string, a: unknown[]): Promise<PageOutcome> } }).__e2eBusiness.call(t, m, a),
    target,
    member,
    args,
  )) as PageOutcome;
}

// The value of a call that must succeed.
export async function pageValue<T = unknown>(browser: WebdriverIO.Browser, target: PageTarget, member: string, ...args: unknown[]): Promise<T> {
  const outcome = await pageCall(browser, target, member, ...args);
  if (!outcome.ok) throw new Error(`${target}.${member} failed: ${outcome.code ?? outcome.name}`);
  return outcome.value as T;
}

export async function pageStart(browser: WebdriverIO.Browser, id: string, target: PageTarget, member: string, ...args: unknown[]): Promise<void> {
  await browser.execute(
    (i: string, t: string, m: string, a: unknown[]) =>
      (window as unknown as { __e2eBusiness: { start(i: string, t: string, m: string, a: unknown[]): void } }).__e2eBusiness.start(i, t, m, a),
    id,
    target,
    member,
    args,
  );
}

export async function pageSettled(browser: WebdriverIO.Browser, id: string): Promise<PageOutcome> {
  return (await browser.execute(
    (i: string) => (window as unknown as { __e2eBusiness: { settled(i: string): Promise<PageOutcome> } }).__e2eBusiness.settled(i),
    id,
  )) as PageOutcome;
}

// Several calls at once and how long the page saw them take, from their start until the last settled.
export async function pageTimedAll(browser: WebdriverIO.Browser, calls: Array<[PageTarget, string, unknown[]]>): Promise<{ ms: number; outcomes: PageOutcome[] }> {
  return (await browser.execute(
    (c: unknown) => (window as unknown as { __e2eBusiness: { timedAll(c: unknown): Promise<unknown> } }).__e2eBusiness.timedAll(c),
    calls as unknown,
  )) as { ms: number; outcomes: PageOutcome[] };
}

// The duration of one call as the page measures it; `ok` says whether it settled without an error.
export async function pageTimed(browser: WebdriverIO.Browser, target: PageTarget, member: string, ...args: unknown[]): Promise<{ ok: boolean; ms: number }> {
  return (await browser.execute(
    (t: string, m: string, a: unknown[]) => (window as unknown as { __e2eBusiness: { timed(...x: unknown[]): unknown } }).__e2eBusiness.timed(t, m, a),
    target,
    member,
    args,
  )) as { ok: boolean; ms: number };
}
