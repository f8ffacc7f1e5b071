import { Contact } from 'lucide-react';
import type { FeatureManifest } from '../../shared/feature-manifest/featureManifest';

const manifest: FeatureManifest = {
  id: 'contacts',
  route: '/contacts',
  access: 'authenticated',
  chrome: 'app',
  loadPage: () => import('./pages/ContactsPage'),
  navigation: { label: 'Kontakte', order: 25, icon: Contact },
};

export default manifest;
