import { installFakeShell } from '../../../shared/shell/testing/fakeShell';
import { NativeAppVersionPort } from './appVersion';

describe('app version', () => {
  it('answers "Vorschau" outside the shell', async () => {
    await expect(new NativeAppVersionPort().get()).resolves.toBe('Vorschau');
  });

  it.each([
    [' 0.1.13 \n', '0.1.13'],
    ['1'.repeat(64), '1'.repeat(64)],
    ['1'.repeat(65), null],
    ['   ', null],
    [13, null],
  ])('reads %j from the shell as %j', async (reply, expected) => {
    const shell = installFakeShell({ answers: { 'plugin:app|version': () => reply } });
    try {
      const outcome = new NativeAppVersionPort().get();
      if (expected === null) await expect(outcome).rejects.toMatchObject({ code: 'APP_VERSION_INVALID' });
      else await expect(outcome).resolves.toBe(expected);
    } finally {
      shell.uninstall();
    }
  });
});
