import type { FeatureManifest } from '../../shared/feature-manifest/featureManifest';

const manifest: FeatureManifest = {
  id: 'call-popup',
  route: '/call-popup',
  access: 'public',
  chrome: 'bare',
  windowRole: 'detached',
  loadPage: () => import('./pages/CallPopupPage'),
  navigation: null,
};

export default manifest;
