import { afterEach, beforeAll } from 'vitest';

// The service doubles' fixed ports, which `make run` holds while it is open. A unit test must find
// nothing there, as on a machine where nothing runs, or its outcome depends on what runs beside it.
// Suites that need a double start their own on a port of its own choosing.
const FIXED_DOUBLE_PORTS = new Set(['3101', '3102', '3103', '3104', '3105', '3106', '3111', '3112', '3113', '3114']);
const passThroughFetch = globalThis.fetch;
globalThis.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
  const address = new URL(input instanceof Request ? input.url : String(input), 'http://localhost/');
  if (['127.0.0.1', 'localhost', '[::1]'].includes(address.hostname) && FIXED_DOUBLE_PORTS.has(address.port)) {
    return Promise.reject(new TypeError('fetch failed: nothing answers on a service double port in unit tests'));
  }
  return passThroughFetch(input, init);
};

beforeAll(async () => {
  if (typeof document === 'undefined') return;
  // A lazily loaded page's first transform can take seconds on a loaded two-core machine.
  const { configure } = await import('@testing-library/react');
  configure({ asyncUtilTimeout: 5_000 });
});

afterEach(async () => {
  // Suites that run under the node environment have no DOM to clean.
  if (typeof document === 'undefined') return;
  const { cleanup } = await import('@testing-library/react');
  cleanup();
  sessionStorage.clear();
});
