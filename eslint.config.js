import js from '@eslint/js';
import globals from 'globals';
import tseslint from 'typescript-eslint';
import reactHooks from 'eslint-plugin-react-hooks';
import { importX } from 'eslint-plugin-import-x';
import { createTypeScriptImportResolver } from 'eslint-import-resolver-typescript';
import { readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('.', import.meta.url));
const features = readdirSync(new URL('./src/features', import.meta.url), { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);

// shared -> features -> app is the only direction. The zones are checked on the file an import
// resolves to, so a relative path, a workspace package and a re-export all count alike.
const boundaryZones = [
  ...features.map((feature) => ({
    target: `./src/features/${feature}`,
    from: './src/features',
    except: [`./${feature}`],
    message: 'A feature must not import another feature.',
  })),
  { target: './src/features', from: './src/app', message: 'Features must not import the app frame.' },
  {
    target: ['./src/shared', './packages'],
    from: ['./src/features', './src/app'],
    message: 'Shared code must not import features or the app.',
  },
];

export default tseslint.config(
  { ignores: ['dist/**', 'native/**', 'node_modules/**', '**/dist/**', 'build/**'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
  },
  {
    files: ['src/**/*.{ts,tsx}', 'packages/**/*.{ts,tsx}'],
    ...reactHooks.configs.flat.recommended,
  },
  {
    files: ['src/**/*.{ts,tsx}', 'packages/**/*.{ts,tsx}'],
    plugins: { 'import-x': importX },
    settings: {
      // The files no-cycle reads to follow their imports: ours, including the workspace packages,
      // and nothing installed (a cycle there is not ours to break, and reading it costs time).
      'import-x/extensions': ['.ts', '.tsx', '.js', '.jsx', '.mjs', '.cjs'],
      'import-x/ignore': ['/node_modules/'],
      // Resolved as TypeScript resolves them: relative paths, and the workspace packages through the
      // "exports" of their package.json (linked under node_modules, resolved to their real files).
      'import-x/resolver-next': [createTypeScriptImportResolver({ project: `${root}tsconfig.json` })],
    },
    rules: {
      // An import the resolver cannot follow would slip past the zones below, so it is an error itself.
      'import-x/no-unresolved': 'error',
      'import-x/no-restricted-paths': ['error', { basePath: root, zones: boundaryZones }],
      // Type-only imports are erased from the build, so they make no cycle at run time. Not
      // ignoreExternal: it counts every other workspace package as external and would miss a cycle
      // across two of them; the installed packages are skipped by import-x/ignore instead.
      'import-x/no-cycle': 'error',
    },
  },
);
