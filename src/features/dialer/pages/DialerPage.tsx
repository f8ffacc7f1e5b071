// The page itself arrives with its own subsystem; the frame only routes to it.
export default function DialerPage() {
  return (
    <div className="page">
      <header className="page-header">
        <h1>Telefonie einrichten</h1>
      </header>
    </div>
  );
}
