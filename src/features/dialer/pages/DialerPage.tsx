import { DialerContent } from '../components/DialerContent';

export default function DialerPage() {
  return <DialerContent />;
}
