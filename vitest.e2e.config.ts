import { defineConfig } from 'vitest/config';

// Browser end-to-end runs against the built dist/ in Debian's Chromium; no jsdom, one file at a time.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/browser/**/*.e2e.ts'],
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
