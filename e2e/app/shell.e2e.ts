import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { invoke, startApp, type AppSession } from './appDriver';

describe('the program under WebKitWebDriver', () => {
  let app: AppSession;

  beforeAll(async () => {
    app = await startApp();
  });

  afterAll(async () => {
    await app?.close();
  });

  it('opens the main window on its own origin with the bridge', async () => {
    const url = await app.browser.getUrl();
    expect(url.startsWith('vir://localhost/')).toBe(true);
    const label = await app.browser.execute(
      () => (window as unknown as { __VIR_SHELL__?: { label: string } }).__VIR_SHELL__?.label ?? null,
    );
    expect(label).toBe('main');
  });

  it('answers the application version', async () => {
    await expect(invoke(app.browser, 'plugin:app|version')).resolves.toEqual({ ok: true, value: '0.1.13' });
  });

  it('refuses a shell operation that no grant admits', async () => {
    await expect(invoke(app.browser, 'plugin:process|exit', { code: 0 })).resolves.toEqual({
      ok: false,
      error: 'Command plugin:process|exit not allowed by ACL',
    });
  });

  it('refuses a command that is not built yet by its name', async () => {
    const outcome = await invoke(app.browser, 'lookup_local_contact');
    expect(outcome.ok).toBe(false);
    expect(String((outcome as { error: unknown }).error)).toContain('lookup_local_contact');
  });
});
