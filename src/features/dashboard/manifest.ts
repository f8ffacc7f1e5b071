import { LayoutDashboard } from 'lucide-react';
import type { FeatureManifest } from '../../shared/feature-manifest/featureManifest';

const manifest: FeatureManifest = {
  id: 'dashboard',
  route: '/',
  access: 'authenticated',
  chrome: 'app',
  loadPage: () => import('./pages/DashboardPage'),
  navigation: { label: 'Dashboard', order: 10, icon: LayoutDashboard },
};

export default manifest;
