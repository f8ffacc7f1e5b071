import { installFakeShell, type FakeShell } from '../shell/testing/fakeShell';
import { createLocalContactsBridge } from './localContacts';

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.uninstall();
  shell = null;
});

const NUMBER = '+4930123456';

describe('the local contacts adapter', () => {
  it('leaves the scope key out of a lookup without one', async () => {
    shell = installFakeShell({ answers: { lookup_local_contact: () => null } });
    const bridge = createLocalContactsBridge();
    await bridge.lookup(NUMBER);
    await bridge.lookup(NUMBER, '00000000-0000-4000-8000-000000000001');
    expect(shell.invocations.map((call) => call.args)).toEqual([
      { phoneNumber: NUMBER },
      { phoneNumber: NUMBER, expectedAccountScope: '00000000-0000-4000-8000-000000000001' },
    ]);
  });

  it.each([
    ['a name of 160 characters', 'n'.repeat(160), true],
    ['a stored name of 100 emoji (200 UTF-16 units)', '😀'.repeat(100), true],
    ['a name of 321 UTF-16 units', 'n'.repeat(321), false],
    ['a name of blanks', '   ', false],
  ])('reads a lookup reply with %s: %s', async (_name, displayName, readable) => {
    shell = installFakeShell({ answers: { lookup_local_contact: () => ({ phoneNumber: NUMBER, displayName }) } });
    const result = createLocalContactsBridge().lookup(NUMBER);
    if (readable) await expect(result).resolves.toEqual({ phoneNumber: NUMBER, displayName });
    else await expect(result).rejects.toMatchObject({ code: 'LOCAL_CONTACT_REPLY_INVALID' });
  });

  it('sends the trimmed contact and refuses an unfit one before any command', async () => {
    shell = installFakeShell({ answers: { upsert_local_contact: (args) => args } });
    const bridge = createLocalContactsBridge();
    await expect(bridge.upsert({ phoneNumber: NUMBER, displayName: '  Anna Beispiel ' })).resolves.toEqual({ phoneNumber: NUMBER, displayName: 'Anna Beispiel' });
    await expect(bridge.upsert({ phoneNumber: NUMBER, displayName: '😀'.repeat(81) })).rejects.toMatchObject({ code: 'LOCAL_CONTACT_RECORD_INVALID' });
    await expect(bridge.upsert({ phoneNumber: '+0301234567', displayName: 'Anna' })).rejects.toMatchObject({ code: 'LOCAL_CONTACT_RECORD_INVALID' });
    expect(shell.invocations).toEqual([{ command: 'upsert_local_contact', args: { phoneNumber: NUMBER, displayName: 'Anna Beispiel' } }]);
  });

  it('keeps contacts in memory outside the shell', async () => {
    const bridge = createLocalContactsBridge();
    await expect(bridge.lookup(NUMBER)).resolves.toBeNull();
    await bridge.upsert({ phoneNumber: NUMBER, displayName: 'Anna' });
    await expect(bridge.lookup(NUMBER)).resolves.toEqual({ phoneNumber: NUMBER, displayName: 'Anna' });
  });
});
