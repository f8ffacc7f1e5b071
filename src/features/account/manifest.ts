import type { FeatureManifest } from '../../shared/feature-manifest/featureManifest';

const manifest: FeatureManifest = {
  id: 'account',
  route: '/login',
  access: 'public',
  chrome: 'bare',
  loadPage: () => import('./pages/LoginPage'),
  navigation: null,
};

export default manifest;
