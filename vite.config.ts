import { loadEnv } from 'vite';
import { defineConfig } from 'vitest/config';

// The five build-time settings of the web UI. They come from the environment or from the
// mode's .env file; an unset setting stays null so the UI can tell "unset" from "empty".
const SETTING_NAMES = {
  appChannel: 'APP_CHANNEL',
  identityBaseUrl: 'IDENTITY_BASE_URL',
  relayBaseUrl: 'RELAY_BASE_URL',
  configurationBaseUrl: 'CONFIGURATION_BASE_URL',
  businessOAuthBaseUrl: 'BUSINESS_OAUTH_BASE_URL',
} as const;

export function buildSettingsOf(mode: string, root = process.cwd()): Record<keyof typeof SETTING_NAMES, string | null> {
  const env = { ...loadEnv(mode, root, ''), ...process.env };
  return Object.fromEntries(
    Object.entries(SETTING_NAMES).map(([key, name]) => [key, env[name] ?? null]),
  ) as Record<keyof typeof SETTING_NAMES, string | null>;
}

// The web UI is embedded in the native executable and served from its own
// origin, so asset URLs stay relative to the root and no source maps ship.
export default defineConfig(({ mode }) => {
  return {
    base: '/',
    define: { __VIR_BUILD_SETTINGS__: JSON.stringify(buildSettingsOf(mode)) },
    server: { host: '127.0.0.1', port: 1420, strictPort: true },
    build: {
      // scripts/build-web builds each flavour apart and publishes it to dist/<flavour>.
      outDir: mode === 'production' ? 'dist/production' : 'dist/test',
      emptyOutDir: true,
      sourcemap: false,
      target: 'es2022',
      rolldownOptions: {
        // The call pop-up has its own page (served for "/call-popup"), so a ringing call does not wait
        // for the whole app to load.
        input: { index: 'index.html', 'call-popup': 'call-popup.html' },
        // Libraries mark client modules with "use client"; a client-only bundle has nothing to keep.
        onwarn(warning, warn) {
          if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
          warn(warning);
        },
      },
    },
    test: {
      environment: 'jsdom',
      globals: true,
      setupFiles: ['./vitest.setup.ts'],
      // Generous: a cold transform on a loaded two-core machine can take seconds.
      testTimeout: 20_000,
      include: ['src/**/*.test.{ts,tsx}', 'packages/*/src/**/*.test.{ts,tsx}', 'tools/service-doubles/src/**/*.test.ts'],
    },
  };
});
