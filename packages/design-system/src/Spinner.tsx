export type SpinnerProps = { label: string };

// The label is the only thing assistive technology hears while a page or the session loads.
export function Spinner({ label }: SpinnerProps) {
  return <div className="app-loading" role="status" aria-label={label} />;
}
