// The page itself arrives with its own subsystem; the frame only routes to it.
export default function PopupDesignerPage() {
  return (
    <div className="page">
      <header className="page-header">
        <h1>Popup anpassen</h1>
      </header>
    </div>
  );
}
