import { defineConfig } from 'vitest/config';

// The web UI is embedded in the native executable and served from its own
// origin, so asset URLs stay relative to the root and no source maps ship.
export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    target: 'es2022',
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./vitest.setup.ts'],
    include: ['src/**/*.test.{ts,tsx}', 'packages/*/src/**/*.test.{ts,tsx}', 'tools/service-doubles/src/**/*.test.ts'],
  },
});
