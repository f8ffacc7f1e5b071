// The page itself arrives with its own subsystem; the frame only routes to it.
export default function IntegrationsPage() {
  return (
    <div className="page">
      <header className="page-header">
        <h1>Integrationen</h1>
      </header>
    </div>
  );
}
