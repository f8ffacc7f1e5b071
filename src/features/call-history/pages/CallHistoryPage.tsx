// The page itself arrives with its own subsystem; the frame only routes to it.
export default function CallHistoryPage() {
  return (
    <div className="page">
      <header className="page-header">
        <h1>Anruf-Historie</h1>
      </header>
    </div>
  );
}
