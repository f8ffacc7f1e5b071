// The page itself arrives with its own subsystem; the frame only routes to it.
export default function PopupPreviewPage() {
  return <div className="detached-page" />;
}
