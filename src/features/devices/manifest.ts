import { MonitorSmartphone } from 'lucide-react';
import type { FeatureManifest } from '../../shared/feature-manifest/featureManifest';

const manifest: FeatureManifest = {
  id: 'devices',
  route: '/devices',
  access: 'authenticated',
  chrome: 'app',
  loadPage: () => import('./pages/DevicesPage'),
  navigation: { label: 'Geräte', order: 40, icon: MonitorSmartphone },
};

export default manifest;
