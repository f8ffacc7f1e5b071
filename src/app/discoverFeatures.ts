import { featureRoutes, type FeatureManifest, type FeatureManifestModule } from '../shared/feature-manifest/featureManifest';

const NO_NAVIGATION_ORDER = 10_000;

// Eager: the manifests are tiny and every window needs the full route table at once; pages stay lazy.
const collectedManifests = import.meta.glob<FeatureManifestModule>('../features/*/manifest.{ts,tsx}', { eager: true });

export function discoverFeatures(modules: Record<string, FeatureManifestModule> = collectedManifests): FeatureManifest[] {
  const inFolderOrder = Object.keys(modules)
    .sort()
    .map((path) => modules[path]?.default)
    .filter((manifest): manifest is FeatureManifest => manifest !== undefined);
  // Array.prototype.sort is stable, so equal orders keep folder order.
  const sorted = [...inFolderOrder].sort(
    (a, b) => (a.navigation?.order ?? NO_NAVIGATION_ORDER) - (b.navigation?.order ?? NO_NAVIGATION_ORDER),
  );
  const ids = new Set<string>();
  for (const manifest of sorted) {
    if (ids.has(manifest.id)) throw new Error(`Duplicate feature id: ${manifest.id}`);
    ids.add(manifest.id);
  }
  const paths = new Set<string>();
  for (const manifest of sorted) {
    for (const definition of featureRoutes(manifest)) {
      if (paths.has(definition.route)) throw new Error(`Duplicate feature route: ${definition.route}`);
      paths.add(definition.route);
    }
  }
  return sorted;
}
