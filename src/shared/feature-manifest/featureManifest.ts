import type { ComponentType } from 'react';

export type FeatureIcon = ComponentType<{ size?: number | string; strokeWidth?: number | string; 'aria-hidden'?: boolean | 'true' | 'false' }>;

export type FeatureNavigationAttention = {
  readonly label: string;
  load(): Promise<boolean>;
  subscribe(listener: () => void): () => void;
};

export type FeatureRouteDefinition = {
  readonly route: string;
  readonly access: 'public' | 'authenticated';
  readonly chrome: 'app' | 'bare';
  readonly windowRole?: 'detached';
  readonly loadPage: () => Promise<{ default: ComponentType }>;
};

export type FeatureNavigation = {
  readonly label: string;
  readonly order: number;
  readonly icon: FeatureIcon;
  readonly attention?: FeatureNavigationAttention;
};

export type FeatureManifest = FeatureRouteDefinition & {
  readonly id: string;
  readonly additionalRoutes?: readonly FeatureRouteDefinition[];
  readonly navigation: FeatureNavigation | null;
};

export type FeatureManifestModule = { default: FeatureManifest };

export function featureRoutes(manifest: FeatureManifest): FeatureRouteDefinition[] {
  const { route, access, chrome, windowRole, loadPage } = manifest;
  const primary: FeatureRouteDefinition = windowRole ? { route, access, chrome, windowRole, loadPage } : { route, access, chrome, loadPage };
  return [primary, ...(manifest.additionalRoutes ?? [])];
}
