import { loadEnv, type Plugin } from 'vite';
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

// The main page's entry module asks the session restore's first question and only then imports the
// app. The page still preloads the app's chunks, so they are read while the entry runs, not after it.
function preloadAppOfMainPage(): Plugin {
  return {
    name: 'preload-app-of-main-page',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, { path, bundle, chunk }) {
        if (path !== '/index.html' || !bundle || !chunk) return [];
        const closure = (roots: readonly string[]) => {
          const files = new Set<string>();
          const visit = (fileName: string) => {
            const found = bundle[fileName];
            if (found?.type !== 'chunk' || files.has(fileName)) return;
            files.add(fileName);
            found.imports.forEach(visit);
          };
          roots.forEach(visit);
          return files;
        };
        const preloaded = closure([chunk.fileName]);
        return [...closure(chunk.dynamicImports)]
          .filter((fileName) => !preloaded.has(fileName))
          .map((fileName) => ({ tag: 'link', attrs: { rel: 'modulepreload', crossorigin: true, href: `/${fileName}` }, injectTo: 'head' as const }));
      },
    },
  };
}

// The web UI is embedded in the native executable and served from its own
// origin, so asset URLs stay relative to the root and no source maps ship.
export default defineConfig(({ mode }) => {
  return {
    base: '/',
    plugins: [preloadAppOfMainPage()],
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
