import { TriangleAlert } from 'lucide-react';
import type { ReactNode } from 'react';
import type { AppBuildChannel } from '../shared/config/buildChannel';

export function AppEnvironmentFrame({ channel, children }: { channel: AppBuildChannel; children: ReactNode }) {
  if (channel === 'production') return <>{children}</>;
  const label = channel === 'staging' ? 'STAGING' : 'TESTVERSION';
  return (
    <div className="environment-frame">
      <div className="environment-banner" role="status" aria-label={`${label} – nicht für Produktivbetrieb`}>
        <TriangleAlert size={13} strokeWidth={2} aria-hidden="true" />
        <strong>{label}</strong>
        <span aria-hidden="true">·</span>
        <span>Nicht für Produktivbetrieb</span>
      </div>
      <div className="environment-content">{children}</div>
    </div>
  );
}
