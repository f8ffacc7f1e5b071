// The page itself arrives with its own subsystem; the frame only routes to it.
export default function DevicesPage() {
  return (
    <div className="page">
      <header className="page-header">
        <h1>Geräte</h1>
      </header>
    </div>
  );
}
