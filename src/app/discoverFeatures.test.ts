import type { FeatureManifest, FeatureManifestModule } from '../shared/feature-manifest/featureManifest';
import { featureRoutes } from '../shared/feature-manifest/featureManifest';
import { discoverFeatures } from './discoverFeatures';
import { createAppRouter } from './router';

const ROUTE_TABLE = [
  { route: '/', id: 'dashboard', access: 'authenticated', chrome: 'app', detached: false, label: 'Dashboard', order: 10 },
  { route: '/integrations', id: 'integrations', access: 'authenticated', chrome: 'app', detached: false, label: 'Integrationen', order: 20 },
  { route: '/contacts', id: 'contacts', access: 'authenticated', chrome: 'app', detached: false, label: 'Kontakte', order: 25 },
  { route: '/popup', id: 'popup-designer', access: 'authenticated', chrome: 'app', detached: false, label: 'Popup anpassen', order: 30 },
  { route: '/popup-preview', id: 'popup-designer', access: 'public', chrome: 'bare', detached: true, label: null, order: null },
  { route: '/calls', id: 'call-history', access: 'authenticated', chrome: 'app', detached: false, label: 'Anruf-Historie', order: 35 },
  { route: '/devices', id: 'devices', access: 'authenticated', chrome: 'app', detached: false, label: 'Geräte', order: 40 },
  { route: '/settings', id: 'settings', access: 'authenticated', chrome: 'app', detached: false, label: 'Einstellungen', order: 50 },
  { route: '/login', id: 'account', access: 'public', chrome: 'bare', detached: false, label: null, order: null },
  { route: '/call-popup', id: 'call-popup', access: 'public', chrome: 'bare', detached: true, label: null, order: null },
  { route: '/dial', id: 'dialer', access: 'authenticated', chrome: 'app', detached: false, label: null, order: null },
];

function table(features: FeatureManifest[]) {
  return features.flatMap((manifest) =>
    featureRoutes(manifest).map((definition) => {
      const primary = definition.route === manifest.route;
      return {
        route: definition.route,
        id: manifest.id,
        access: definition.access,
        chrome: definition.chrome,
        detached: definition.windowRole === 'detached',
        label: primary ? (manifest.navigation?.label ?? null) : null,
        order: primary ? (manifest.navigation?.order ?? null) : null,
      };
    }),
  );
}

function module(manifest: Partial<FeatureManifest> & { id: string; route: string }): FeatureManifestModule {
  return {
    default: {
      access: 'authenticated',
      chrome: 'app',
      loadPage: () => Promise.resolve({ default: () => null }),
      navigation: null,
      ...manifest,
    },
  };
}

describe('feature discovery', () => {
  it('collects every manifest into the route table, navigable features first', () => {
    const features = discoverFeatures();
    expect(table(features)).toEqual(ROUTE_TABLE);
    expect(features.map((feature) => feature.id)).toEqual([
      'dashboard',
      'integrations',
      'contacts',
      'popup-designer',
      'call-history',
      'devices',
      'settings',
      'account',
      'call-popup',
      'dialer',
    ]);
    expect(features.find((feature) => feature.id === 'settings')?.navigation?.attention?.label).toBe(
      'Anruf-Historie nicht dauerhaft gespeichert',
    );
  });

  it('gives the router exactly the routes of the discovered manifests', () => {
    const router = createAppRouter(discoverFeatures());
    expect(Object.keys(router.routesByPath).sort()).toEqual(ROUTE_TABLE.map((row) => row.route).sort());
  });

  it('has no route for a feature folder without a manifest', () => {
    const withoutDialer = discoverFeatures({
      '../features/dashboard/manifest.ts': module({ id: 'dashboard', route: '/', navigation: { label: 'Dashboard', order: 10, icon: () => null } }),
      '../features/settings/manifest.ts': module({ id: 'settings', route: '/settings' }),
    });
    const router = createAppRouter(withoutDialer);
    expect(Object.keys(router.routesByPath).sort()).toEqual(['/', '/settings']);
  });

  it('keeps folder order for equal orders and puts features without navigation last', () => {
    const icon = () => null;
    const features = discoverFeatures({
      '../features/b/manifest.ts': module({ id: 'b', route: '/b', navigation: { label: 'B', order: 20, icon } }),
      '../features/a/manifest.ts': module({ id: 'a', route: '/a' }),
      '../features/c/manifest.ts': module({ id: 'c', route: '/c', navigation: { label: 'C', order: 20, icon } }),
      '../features/d/manifest.ts': module({ id: 'd', route: '/d', navigation: { label: 'D', order: 5, icon } }),
    });
    expect(features.map((feature) => feature.id)).toEqual(['d', 'b', 'c', 'a']);
  });

  it.each([
    [
      'feature id',
      { '../features/a/manifest.ts': module({ id: 'same', route: '/a' }), '../features/b/manifest.ts': module({ id: 'same', route: '/b' }) },
      'Duplicate feature id: same',
    ],
    [
      'feature route',
      {
        '../features/a/manifest.ts': module({ id: 'a', route: '/a' }),
        '../features/b/manifest.ts': module({
          id: 'b',
          route: '/b',
          additionalRoutes: [{ route: '/a', access: 'public', chrome: 'bare', loadPage: () => Promise.resolve({ default: () => null }) }],
        }),
      },
      'Duplicate feature route: /a',
    ],
  ])('refuses a duplicate %s', (_label, modules, message) => {
    expect(() => discoverFeatures(modules)).toThrow(message);
  });
});
