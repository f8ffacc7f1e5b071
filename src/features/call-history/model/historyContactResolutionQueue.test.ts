import { describe, expect, it } from 'vitest';
import { settled } from '@rir-cti/contracts/testing/deferred';
import type { HistoryContactPreparation, HistoryLookupOptions } from '../../../shared/contacts/historyContactActions';
import { HistoryContactResolutionQueue, MAX_CONCURRENT_LOOKUPS, type HistoryResolutions } from './historyContactResolutionQueue';

type Pending = {
  journalId: string;
  options: HistoryLookupOptions | undefined;
  resolve: (value: HistoryContactPreparation) => void;
  reject: (reason: unknown) => void;
};

function setup() {
  const pending: Pending[] = [];
  let latest: HistoryResolutions = new Map();
  let clock = 1_765_000_000_000;
  const queue = new HistoryContactResolutionQueue(
    (resolutions) => {
      latest = resolutions;
    },
    () => clock,
  );
  const lookup = (journalId: string, options?: HistoryLookupOptions) =>
    new Promise<HistoryContactPreparation>((resolve, reject) => pending.push({ journalId, options, resolve, reject }));
  return {
    queue,
    lookup,
    pending,
    resolutions: () => latest,
    advance: (milliseconds: number) => {
      clock += milliseconds;
    },
  };
}

const record = (journalId: string, remoteNumber: string) => ({ journalId, remoteNumber });
const ready = (phoneNumber: string): HistoryContactPreparation => ({
  status: 'ready',
  destination: { kind: 'local', displayName: 'Lokale Kontakte' },
  phoneNumber,
});
const existing: HistoryContactPreparation = { status: 'existing', matches: [{ source: { kind: 'local', displayName: 'Lokal' }, displayName: 'Ada' }] };

describe('HistoryContactResolutionQueue', () => {
  it('looks each distinct number up once and gives every row of it the same result', async () => {
    const h = setup();
    h.queue.show([record('a', '+4930111111'), record('b', '+4930222222'), record('c', '+4930111111')], h.lookup);
    expect(h.pending.map((task) => task.journalId)).toEqual(['a', 'b']);
    expect(h.resolutions().get('c')).toEqual({ status: 'checking' });
    h.pending[0]?.resolve(existing);
    await settled();
    expect(h.resolutions().get('a')).toEqual(existing);
    expect(h.resolutions().get('c')).toEqual(existing);
  });

  it('runs at most four lookups, stale ones included', async () => {
    const h = setup();
    const numbers = Array.from({ length: 6 }, (_, index) => record(`r${index}`, `+49301111${String(index).padStart(2, '0')}`));
    h.queue.show(numbers, h.lookup);
    expect(h.pending).toHaveLength(MAX_CONCURRENT_LOOKUPS);
    // A page change makes the four running lookups stale; they keep their slots until they end.
    h.queue.dispose();
    h.queue.show([record('n1', '+4940000001'), record('n2', '+4940000002')], h.lookup);
    expect(h.pending).toHaveLength(MAX_CONCURRENT_LOOKUPS);
    h.pending[0]?.resolve(existing);
    await settled();
    expect(h.pending).toHaveLength(MAX_CONCURRENT_LOOKUPS + 1);
    expect(h.pending.at(-1)?.journalId).toBe('n1');
    expect(h.resolutions().get('n1')).toEqual({ status: 'checking' });
    expect(h.resolutions().has('r0')).toBe(false);
  });

  it.each([
    ['a ready answer for another number', () => ready('+4930999999'), { status: 'unavailable' }],
    ['a ready answer for this number', () => ready('+4930111111'), ready('+4930111111')],
    ['a failed lookup', () => Promise.reject(new Error('x')), { status: 'unavailable' }],
  ])('stores %s as %o', async (_name, answer, expected) => {
    const h = setup();
    h.queue.show([record('a', '+4930111111')], () => Promise.resolve().then(answer));
    await settled();
    expect(h.resolutions().get('a')).toEqual(expected);
  });

  it('lets the lookups of one page share the contact books read since it was shown, and checks one number again afresh', async () => {
    const h = setup();
    const numbers = Array.from({ length: 6 }, (_, index) => record(`r${index}`, `+49301111${String(index).padStart(2, '0')}`));
    h.queue.show(numbers, h.lookup);
    h.advance(5_000);
    for (const task of h.pending.slice(0, 2)) task.resolve(ready('+4930999999'));
    await settled();
    expect(h.pending.map((task) => task.options)).toEqual(Array.from({ length: 6 }, () => ({ bookReadSince: 1_765_000_000_000 })));
    for (const task of h.pending.slice(2)) task.resolve(ready('+4930999999'));
    await settled();
    h.queue.refresh('+4930111100');
    await settled();
    expect(h.pending.at(-1)).toMatchObject({ journalId: 'r0', options: undefined });
  });

  it('re-checks one number on request and drops the answer of the older attempt', async () => {
    const h = setup();
    h.queue.show([record('a', '+4930111111')], h.lookup);
    h.queue.refresh('+4930111111');
    h.pending[0]?.resolve(existing);
    await settled();
    expect(h.resolutions().get('a')).toEqual({ status: 'checking' });
    h.pending[1]?.resolve(ready('+4930111111'));
    await settled();
    expect(h.resolutions().get('a')).toEqual(ready('+4930111111'));
  });

  it('takes a saved contact at once, but only for the batch in which the save started', async () => {
    const h = setup();
    h.queue.show([record('a', '+4930111111'), record('b', '+4930111111')], h.lookup);
    const completion = h.queue.completionFor('+4930111111');
    completion(existing);
    expect(h.resolutions().get('b')).toEqual(existing);
    const stale = h.queue.completionFor('+4930111111');
    h.queue.show([record('a', '+4930111111')], h.lookup);
    stale({ status: 'existing', matches: [{ source: { kind: 'local', displayName: 'Lokal' } }] });
    expect(h.resolutions().get('a')).toEqual({ status: 'checking' });
  });

  it('looks a number up again when a save reports without a preparation', async () => {
    const h = setup();
    h.queue.show([record('a', '+4930111111')], h.lookup);
    h.pending[0]?.resolve(ready('+4930111111'));
    await settled();
    h.queue.completionFor('+4930111111')();
    expect(h.resolutions().get('a')).toEqual({ status: 'checking' });
    expect(h.pending).toHaveLength(2);
  });
});
