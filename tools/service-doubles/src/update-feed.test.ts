// @vitest-environment node
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startDouble, type StartedDouble } from './server';
import { createUpdateFeedDouble, FEED_PATH, type UpdateFeedDouble } from './update-feed';

type Feed = { version: string; notes: string | null; platforms?: Record<string, { url: string; signature: string }>; url?: string; signature?: string };

describe('update feed double', () => {
  let double: UpdateFeedDouble;
  let started: StartedDouble;
  let scratch: string;

  beforeAll(async () => {
    double = createUpdateFeedDouble();
    started = await startDouble(0, double.routes);
    scratch = mkdtempSync(join(tmpdir(), 'vir-update-feed-test-'));
  });
  afterAll(async () => {
    await started.close();
    double.close();
    rmSync(scratch, { recursive: true, force: true });
  });

  const getFeed = () => fetch(`${started.url}${FEED_PATH}`, { headers: { accept: 'application/json' } });
  const release = (body: unknown) => fetch(`${started.url}/control/release`, { method: 'POST', body: JSON.stringify(body) });

  // Checks the package with the minisign tool against the key the double hands out.
  function verifies(bytes: Buffer, signatureBase64: string): boolean {
    const keyLine = Buffer.from(double.publicKey, 'base64').toString('utf8').split('\n')[1] ?? '';
    writeFileSync(join(scratch, 'package'), bytes);
    writeFileSync(join(scratch, 'package.minisig'), Buffer.from(signatureBase64, 'base64'));
    try {
      execFileSync('/usr/bin/minisign', ['-V', '-q', '-P', keyLine, '-m', join(scratch, 'package'), '-x', join(scratch, 'package.minisig')], { stdio: 'ignore' });
      return true;
    } catch {
      return false;
    }
  }

  async function offeredPackage(): Promise<{ feed: Feed; bytes: Buffer }> {
    const feed = (await (await getFeed()).json()) as Feed;
    const entry = feed.platforms?.['linux-x86_64'] ?? { url: feed.url ?? '', signature: feed.signature ?? '' };
    const answer = await fetch(entry.url, { headers: { accept: 'application/octet-stream' } });
    const bytes = Buffer.from(await answer.arrayBuffer());
    // The app shows a percentage only when the length is announced.
    expect(answer.headers.get('content-length')).toBe(String(bytes.length));
    return { feed, bytes };
  }

  it('answers 204 until a release is published, then a signed package of the directory', async () => {
    expect((await getFeed()).status).toBe(204);
    const files = { 'vir-evazove': '#!/bin/sh\necho 0.1.14\n', 'share/notes.txt': 'new' };
    expect((await release({ version: 'v0.1.14', notes: 'Fixes', files, executables: ['vir-evazove'] })).status).toBe(200);

    const { feed, bytes } = await offeredPackage();
    expect(feed).toMatchObject({ version: 'v0.1.14', notes: 'Fixes' });
    expect(verifies(bytes, feed.platforms?.['linux-x86_64']?.signature ?? '')).toBe(true);
    writeFileSync(join(scratch, 'listed.tar.gz'), bytes);
    const listing = execFileSync('/usr/bin/tar', ['-tvzf', join(scratch, 'listed.tar.gz')]).toString();
    expect(listing).toMatch(/^-rwxr-xr-x .* vir-evazove\/vir-evazove$/m);
    expect(listing).toMatch(/ vir-evazove\/share\/notes.txt$/m);
  });

  it('serves the top-level form and the faults it is told to', async () => {
    await release({ version: '0.1.14', layout: 'top-level', files: { 'vir-evazove': 'x' } });
    const topLevel = await offeredPackage();
    expect(topLevel.feed.platforms).toBeUndefined();
    expect(verifies(topLevel.bytes, topLevel.feed.signature ?? '')).toBe(true);

    for (const fault of ['tampered', 'other-key'] as const) {
      await release({ version: '0.1.14', fault, files: { 'vir-evazove': 'x' } });
      const { feed, bytes } = await offeredPackage();
      expect(verifies(bytes, feed.platforms?.['linux-x86_64']?.signature ?? '')).toBe(false);
    }

    await release({ version: '0.1.14', fault: 'truncated', files: { 'vir-evazove': 'x'.repeat(10_000) } });
    // The body ends before the length the answer announced.
    await expect(offeredPackage()).rejects.toMatchObject({ cause: { code: 'UND_ERR_RES_CONTENT_LENGTH_MISMATCH' } });

    await release({ version: '0.1.14', fault: 'feed-not-json', files: { 'vir-evazove': 'x' } });
    expect(await (await getFeed()).text()).toBe('<html>maintenance</html>');
    expect((await fetch(`${started.url}/control/reset`, { method: 'POST' })).status).toBe(204);
    expect((await getFeed()).status).toBe(204);
  });

  it('offers a directory from disk as it is, named after the directory', async () => {
    const install = join(scratch, 'opt', 'vir-evazove');
    mkdirSync(join(install, 'lib'), { recursive: true });
    writeFileSync(join(install, 'vir-evazove'), Buffer.from([0x7f, 0x45, 0x4c, 0x46, 0x00, 0xff]), { mode: 0o755 });
    writeFileSync(join(install, 'lib', 'data.bin'), Buffer.alloc(300_000, 7));
    double.publishDirectory(install, { version: '0.1.14', notes: 'Neu' });

    const { feed, bytes } = await offeredPackage();
    expect(feed).toMatchObject({ version: '0.1.14', notes: 'Neu' });
    expect(verifies(bytes, feed.platforms?.['linux-x86_64']?.signature ?? '')).toBe(true);
    const unpacked = join(scratch, 'unpacked');
    mkdirSync(unpacked);
    writeFileSync(join(scratch, 'directory.tar.gz'), bytes);
    execFileSync('/usr/bin/tar', ['-xzf', join(scratch, 'directory.tar.gz'), '-C', unpacked]);
    expect(readFileSync(join(unpacked, 'vir-evazove', 'vir-evazove'))).toEqual(readFileSync(join(install, 'vir-evazove')));
    expect(statSync(join(unpacked, 'vir-evazove', 'vir-evazove')).mode & 0o777).toBe(0o755);
    expect(readFileSync(join(unpacked, 'vir-evazove', 'lib', 'data.bin')).length).toBe(300_000);
  });

  it('is strict about what it is asked', async () => {
    expect((await fetch(`${started.url}${FEED_PATH}`)).status).toBe(406);
    expect((await release({ version: '0.1.14', files: { '../escape': 'x' } })).status).toBe(400);
    expect((await release({ version: '0.1.14', files: {}, extra: true })).status).toBe(400);
    expect((await release({ version: '0.1.14', files: { a: 'x' }, executables: ['b'] })).status).toBe(400);
  });
});
