import type { ReactNode } from 'react';

export type SurfaceProps = { className?: string; children?: ReactNode };

export function Surface({ className, children }: SurfaceProps) {
  return <section className={className ? `rir-surface ${className}` : 'rir-surface'}>{children}</section>;
}
