import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { installFakeShell, type FakeShell } from './testing/fakeShell';
import { windowOperations } from './windowOperations';

// The shell operations some window is granted, read from the native access policy's grant tables.
function grantedOperations(): Set<string> {
  const policy = readFileSync(resolve(import.meta.dirname, '../../../native/src/context/access_policy.cpp'), 'utf8');
  const tables = [...policy.matchAll(/constexpr std::string_view k\w+Operations\[\] = \{([^}]*)\};/gu)];
  expect(tables).toHaveLength(3);
  return new Set(tables.flatMap((table) => [...(table[1] ?? '').matchAll(/"(plugin:[a-z_]+\|[a-z_]+)"/gu)].map((key) => key[1] ?? '')));
}

describe('window operations', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });
  afterEach(() => shell.uninstall());

  it('offer only operations the access policy grants to some window', async () => {
    const granted = grantedOperations();
    expect(granted.has('plugin:window|show')).toBe(true);
    const operations = Object.entries(windowOperations) as [string, (...args: unknown[]) => Promise<unknown>][];
    const used = new Map<string, string>();
    for (const [name, operation] of operations) {
      const before = shell.invocations.length;
      await operation({ width: 300, height: 240, label: 'call-popup', url: '/call-popup' }, 'call-popup').catch(() => undefined);
      expect(shell.invocations).toHaveLength(before + 1);
      used.set(name, shell.invocations.at(-1)?.command ?? '');
    }
    const refused = [...used].filter(([, command]) => !granted.has(command));
    expect(refused).toEqual([]);
  });
});
