import { Settings2 } from 'lucide-react';
import type { FeatureManifest } from '../../shared/feature-manifest/featureManifest';
import { settingsAttention } from './sessionOnlyAttention';

const manifest: FeatureManifest = {
  id: 'settings',
  route: '/settings',
  access: 'authenticated',
  chrome: 'app',
  loadPage: () => import('./pages/SettingsPage'),
  navigation: { label: 'Einstellungen', order: 50, icon: Settings2, attention: settingsAttention },
};

export default manifest;
