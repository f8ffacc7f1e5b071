import { afterEach } from 'vitest';

afterEach(async () => {
  // Suites that run under the node environment have no DOM to clean.
  if (typeof document === 'undefined') return;
  const { cleanup } = await import('@testing-library/react');
  cleanup();
  sessionStorage.clear();
});
