import { PanelsTopLeft } from 'lucide-react';
import type { FeatureManifest } from '../../shared/feature-manifest/featureManifest';

const manifest: FeatureManifest = {
  id: 'popup-designer',
  route: '/popup',
  access: 'authenticated',
  chrome: 'app',
  loadPage: () => import('./pages/PopupDesignerPage'),
  navigation: { label: 'Popup anpassen', order: 30, icon: PanelsTopLeft },
  additionalRoutes: [
    {
      route: '/popup-preview',
      access: 'public',
      chrome: 'bare',
      windowRole: 'detached',
      loadPage: () => import('./pages/PopupPreviewPage'),
    },
  ],
};

export default manifest;
