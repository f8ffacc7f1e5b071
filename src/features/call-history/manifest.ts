import { History } from 'lucide-react';
import type { FeatureManifest } from '../../shared/feature-manifest/featureManifest';

const manifest: FeatureManifest = {
  id: 'call-history',
  route: '/calls',
  access: 'authenticated',
  chrome: 'app',
  loadPage: () => import('./pages/CallHistoryPage'),
  navigation: { label: 'Anruf-Historie', order: 35, icon: History },
};

export default manifest;
