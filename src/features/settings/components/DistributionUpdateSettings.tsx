import { lazy, Suspense } from 'react';
import type { DesktopUpdateSettingsProps } from './DesktopUpdateSettings';

const DirectDesktopUpdateSettings = lazy(() => import('./DirectDesktopUpdateSettings'));

export function DistributionUpdateSettings(props: Omit<DesktopUpdateSettingsProps, 'port'> & { port?: DesktopUpdateSettingsProps['port'] }) {
  return (
    <Suspense fallback={<p className="settings-loading">Update-Einstellungen werden geladen</p>}>
      <DirectDesktopUpdateSettings {...props} />
    </Suspense>
  );
}
