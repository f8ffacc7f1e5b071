import { defineConfig } from 'vitest/config';

// The real program (test flavour) driven through WebKitWebDriver; run under scripts/with-session.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/app/**/*.e2e.ts'],
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
