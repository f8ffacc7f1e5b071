import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { serveStatic } from './staticServer';

// What both browser suites share: Chromium on this machine with the built UI, and the page-script bridge of a
// stand-in desktop shell. The bridge expects an `answers` object (command name → function of the
// arguments) in the surrounding script and defines `window.__VIR_SHELL__` as the shell's bootstrap does.

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
];

export const STAND_IN_SHELL_BRIDGE = `
    const listeners = new Map();
    let next = 1;
    const invoke = async (command, args = {}) => {
      const answer = answers[command];
      if (!answer) throw 'Unknown command ' + command;
      return answer(args);
    };
    Object.defineProperty(window, '__VIR_SHELL__', {
      value: Object.freeze({
        inShell: true,
        label: 'main',
        invoke,
        async listen(event, handler) { await invoke('plugin:event|listen', { event }); const id = next++; listeners.set(id, { event, handler }); return id; },
        unlisten(id) { listeners.delete(id); },
        emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
        emitTo: (target, event, payload) => invoke('plugin:event|emit_to', { target, event, payload }),
        __dispatch(event, payloadJson) {
          for (const l of listeners.values()) if (l.event === event) l.handler({ event, payload: payloadJson === null ? null : JSON.parse(payloadJson) });
        },
      }),
      writable: false,
      configurable: false,
    });
`;

export const DIST = resolve(import.meta.dirname, '../../dist/test');
export const SCREENSHOTS = resolve(import.meta.dirname, '../../build/screenshots');

export type DistInChromium = {
  origin: string;
  // A new page of the built UI that reaches only its own origin; `errors` collects its uncaught errors.
  newPage: (init?: string) => Promise<{ page: Page; errors: string[] }>;
  close: () => Promise<void>;
};

// The built UI served from loopback to headless Chromium with a throw-away profile.
export async function openDistInChromium(options: { viewport: { width: number; height: number }; timezoneId?: string }): Promise<DistInChromium> {
  await mkdir(SCREENSHOTS, { recursive: true });
  const server = await serveStatic(DIST);
  const userDataDir = await mkdtemp(join(tmpdir(), 'vir-evazove-chromium-'));
  let context: BrowserContext | undefined;
  const close = async () => {
    await context?.close();
    await server.close();
    await rm(userDataDir, { recursive: true, force: true });
  };
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: CHROMIUM_FLAGS,
      locale: 'de-DE',
      ...options,
    });
  } catch (error) {
    await close();
    throw error;
  }
  const opened = context;
  return {
    origin: server.origin,
    close,
    async newPage(init) {
      const page = await opened.newPage();
      const errors: string[] = [];
      page.on('pageerror', (error) => errors.push(error.message));
      // Service calls to the loopback doubles are refused unless a suite routes them itself.
      await page.route('**/*', (route) => (route.request().url().startsWith(server.origin) ? route.continue() : route.abort()));
      if (init) await page.addInitScript(init);
      return { page, errors };
    },
  };
}
