// The sign-in page arrives with the identity subsystem; the frame only routes to it.
export default function LoginPage() {
  return <div className="detached-page" />;
}
