import { installFakeShell, type FakeShell } from './testing/fakeShell';
import { checkForUpdate, UPDATER_DOWNLOAD_EVENT, type ShellUpdaterDownloadEvent } from './updaterOperations';

const offerReply = { rid: 4, currentVersion: '0.1.13', version: '0.1.14', notes: 'Fixes', date: null };

describe('updater operations over the shell', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });
  afterEach(() => shell.uninstall());

  it('asks the feed with the time-out and answers null when nothing newer is offered', async () => {
    shell.answer('plugin:updater|check', () => null);
    await expect(checkForUpdate(30_000)).resolves.toBeNull();
    expect(shell.invocations).toEqual([{ command: 'plugin:updater|check', args: { timeout: 30_000 } }]);
  });

  it('refuses an offer it cannot read', async () => {
    shell.answer('plugin:updater|check', () => ({ rid: 'x', version: '0.1.14' }));
    await expect(checkForUpdate(30_000)).rejects.toThrow('The updater answered an offer that cannot be read');
  });

  it('hands a download only the events of its own channel and stops listening when it ends', async () => {
    shell.answer('plugin:updater|check', () => offerReply);
    shell.answer('plugin:updater|download', (args) => {
      const channel = args.onEvent as number;
      shell.dispatch(UPDATER_DOWNLOAD_EVENT, { channel, event: 'Started', contentLength: 10 });
      shell.dispatch(UPDATER_DOWNLOAD_EVENT, { channel: channel + 1, event: 'Progress', chunkLength: 99 });
      shell.dispatch(UPDATER_DOWNLOAD_EVENT, { channel, event: 'Progress', chunkLength: '4' });
      shell.dispatch(UPDATER_DOWNLOAD_EVENT, { channel, event: 'Progress', chunkLength: 10 });
      shell.dispatch(UPDATER_DOWNLOAD_EVENT, { channel, event: 'Finished' });
      return null;
    });
    shell.answer('plugin:updater|install', () => null);
    shell.answer('plugin:resources|close', () => null);

    const offer = await checkForUpdate(30_000);
    expect(offer).toMatchObject({ currentVersion: '0.1.13', version: '0.1.14', notes: 'Fixes' });
    const events: ShellUpdaterDownloadEvent[] = [];
    await offer?.download((event) => events.push(event), 300_000);
    expect(events).toEqual([{ event: 'Started', contentLength: 10 }, { event: 'Progress', chunkLength: 10 }, { event: 'Finished' }]);
    expect(shell.listenerCount(UPDATER_DOWNLOAD_EVENT)).toBe(0);
    await offer?.install();
    await offer?.close();

    const download = shell.invocations.find((call) => call.command === 'plugin:updater|download');
    expect(download?.args).toEqual({ rid: 4, timeout: 300_000, onEvent: expect.any(Number) });
    expect(shell.commands().slice(-2)).toEqual(['plugin:updater|install', 'plugin:resources|close']);
    expect(shell.invocations.slice(-2).map((call) => call.args)).toEqual([{ rid: 4 }, { rid: 4 }]);
  });

  it('passes a failed download on and stops listening', async () => {
    shell.answer('plugin:updater|check', () => offerReply);
    shell.answer('plugin:updater|download', () => {
      throw 'verification_failed';
    });
    const offer = await checkForUpdate(30_000);
    await expect(offer?.download(() => undefined, 300_000)).rejects.toMatchObject({ command: 'plugin:updater|download' });
    expect(shell.listenerCount(UPDATER_DOWNLOAD_EVENT)).toBe(0);
  });
});
