import { defineConfig } from 'vitest/config';

// The long soaks of the real program (test flavour), not part of `make test`; run under scripts/with-session.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/soak/**/*.soak.ts'],
    testTimeout: 0,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
