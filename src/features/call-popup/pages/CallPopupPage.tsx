// The page itself arrives with its own subsystem; the frame only routes to it.
export default function CallPopupPage() {
  return (
    <div className="detached-page" />
  );
}
