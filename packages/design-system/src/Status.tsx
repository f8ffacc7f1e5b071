export type StatusTone = 'success' | 'warning' | 'danger' | 'neutral';

export type StatusProps = { label: string; tone: StatusTone };

export function Status({ label, tone }: StatusProps) {
  return (
    <span className={`rir-status rir-status--${tone}`}>
      <span className="rir-status-dot" aria-hidden="true" />
      {label}
    </span>
  );
}
