import type { ShellUpdaterDownloadEvent, ShellUpdateOffer } from '../../../shared/shell/updaterOperations';
import { NativeDesktopUpdatePort, normaliseReleaseNotes, type UpdaterPlugin } from './desktopUpdate';

function offer(download: (emit: (event: ShellUpdaterDownloadEvent) => void) => Promise<void>, overrides: Partial<ShellUpdateOffer> = {}): ShellUpdateOffer {
  return {
    currentVersion: '0.1.13',
    version: '0.2.0',
    notes: '  Neu  ',
    download,
    install: vi.fn(() => Promise.resolve()),
    close: vi.fn(() => Promise.resolve()),
    ...overrides,
  };
}

function adapter(plugin: UpdaterPlugin) {
  return new NativeDesktopUpdatePort({ insideShell: () => true, plugin, readVersion: () => Promise.resolve(' 0.1.13 '), restart: () => Promise.resolve() });
}

describe('desktop update adapter', () => {
  it('answers the preview outside the shell', async () => {
    const port = new NativeDesktopUpdatePort({ insideShell: () => false, plugin: { check: vi.fn() }, readVersion: vi.fn(), restart: vi.fn() });
    await expect(port.check()).resolves.toEqual({ currentVersion: 'Vorschau', nextVersion: null, releaseNotes: null });
  });

  it('shares one feed request between two checks started together', async () => {
    const check = vi.fn(() => Promise.resolve(offer(() => Promise.resolve())));
    const port = adapter({ check });
    const [first, second] = await Promise.all([port.check(), port.check()]);
    expect(first).toEqual({ currentVersion: '0.1.13', nextVersion: '0.2.0', releaseNotes: 'Neu' });
    expect(second).toEqual(first);
    expect(check).toHaveBeenCalledTimes(1);
  });

  it('never reuses an offer after a failed check', async () => {
    const first = offer(() => Promise.resolve());
    const check = vi.fn<UpdaterPlugin['check']>().mockResolvedValueOnce(first).mockRejectedValueOnce(new Error('feed down'));
    const port = adapter({ check });
    await port.check();
    await expect(port.check()).rejects.toMatchObject({ code: 'check_failed', message: 'DESKTOP_UPDATE_CHECK_FAILED' });
    expect(first.close).toHaveBeenCalledOnce();
    await expect(port.install(() => undefined)).rejects.toMatchObject({ code: 'check_failed' });
  });

  it.each([
    ['before "Finished"', [{ event: 'Started', contentLength: 10 }], 'download_failed'],
    ['after "Finished"', [{ event: 'Started', contentLength: 10 }, { event: 'Finished' }], 'verification_failed'],
  ] as const)('names a download failure %s', async (_case, events, code) => {
    const port = adapter({
      check: () =>
        Promise.resolve(
          offer(async (emit) => {
            events.forEach(emit);
            throw new Error('broken');
          }),
        ),
    });
    await port.check();
    await expect(port.install(() => undefined)).rejects.toMatchObject({ code });
  });

  it('reports the phases and keeps answering "ready for restart" once installed', async () => {
    const progress: unknown[] = [];
    const check = vi.fn(() =>
      Promise.resolve(
        offer(async (emit) => {
          emit({ event: 'Started', contentLength: null });
          emit({ event: 'Progress', chunkLength: 4 });
          emit({ event: 'Finished' });
        }),
      ),
    );
    const port = adapter({ check });
    await port.check();
    const installing = port.install((step) => progress.push(step));
    const waiting = port.check();
    await installing;
    await expect(waiting).resolves.toMatchObject({ nextVersion: '0.2.0', restartRequired: true });
    expect(progress).toEqual([
      { phase: 'download', downloadedBytes: 0, totalBytes: null },
      { phase: 'download', downloadedBytes: 4, totalBytes: null },
      { phase: 'verification', downloadedBytes: 4, totalBytes: null },
      { phase: 'installation', downloadedBytes: 4, totalBytes: null },
    ]);
    await expect(port.check()).resolves.toMatchObject({ restartRequired: true });
    expect(check).toHaveBeenCalledTimes(1);
  });

  it('fails a check that waited for an installation with that installation\'s code', async () => {
    let fail: (error: Error) => void = () => undefined;
    const port = adapter({ check: () => Promise.resolve(offer(() => new Promise<void>((_resolve, reject) => (fail = reject)))) });
    await port.check();
    const installing = port.install(() => undefined).catch(() => undefined);
    const waiting = port.check();
    fail(new Error('cut'));
    await installing;
    await expect(waiting).rejects.toMatchObject({ code: 'download_failed' });
  });

  it.each([
    ['   \n ', null],
    ['x'.repeat(2_001), 'x'.repeat(2_000)],
    [null, null],
  ])('normalises release notes %j', (notes, expected) => {
    expect(normaliseReleaseNotes(notes)).toBe(expected);
  });

  it('runs one installation for two install requests at a time', async () => {
    const download = vi.fn(() => Promise.resolve());
    const port = adapter({ check: () => Promise.resolve(offer(download)) });
    await port.check();
    await Promise.all([port.install(() => undefined), port.install(() => undefined)]);
    await port.install(() => undefined);
    expect(download).toHaveBeenCalledOnce();
  });

  describe('time-outs', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it('gives the feed 30 seconds', async () => {
      const check = vi.fn(() => new Promise<ShellUpdateOffer | null>(() => undefined));
      const port = adapter({ check });
      const checking = expect(port.check()).rejects.toMatchObject({ code: 'check_failed' });
      await vi.advanceTimersByTimeAsync(29_999);
      expect(check).toHaveBeenCalledWith(30_000);
      await vi.advanceTimersByTimeAsync(1);
      await checking;
    });

    it('gives the download 300 seconds', async () => {
      const download = vi.fn((emit: (event: ShellUpdaterDownloadEvent) => void) => {
        emit({ event: 'Started', contentLength: 10 });
        return new Promise<void>(() => undefined);
      });
      const port = adapter({ check: () => Promise.resolve(offer(download)) });
      await port.check();
      const progress: unknown[] = [];
      const installing = expect(port.install((step) => progress.push(step))).rejects.toMatchObject({ code: 'download_failed' });
      await vi.advanceTimersByTimeAsync(299_999);
      expect(download).toHaveBeenCalledWith(expect.any(Function), 300_000);
      await vi.advanceTimersByTimeAsync(1);
      await installing;
      // Reports of a download that already timed out change nothing.
      download.mock.calls[0]?.[0]({ event: 'Finished' });
      expect(progress).toEqual([{ phase: 'download', downloadedBytes: 0, totalBytes: 10 }]);
    });
  });
});
