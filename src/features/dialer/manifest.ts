import type { FeatureManifest } from '../../shared/feature-manifest/featureManifest';

const manifest: FeatureManifest = {
  id: 'dialer',
  route: '/dial',
  access: 'authenticated',
  chrome: 'app',
  loadPage: () => import('./pages/DialerPage'),
  navigation: null,
};

export default manifest;
