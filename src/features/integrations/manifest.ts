import { PlugZap } from 'lucide-react';
import type { FeatureManifest } from '../../shared/feature-manifest/featureManifest';

const manifest: FeatureManifest = {
  id: 'integrations',
  route: '/integrations',
  access: 'authenticated',
  chrome: 'app',
  loadPage: () => import('./pages/IntegrationsPage'),
  navigation: { label: 'Integrationen', order: 20, icon: PlugZap },
};

export default manifest;
