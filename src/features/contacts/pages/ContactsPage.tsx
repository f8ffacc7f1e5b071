import type { ContactSearch } from '../../../shared/contacts/contactSearch';
import { useSession } from '../../../shared/session/SessionProvider';
import type { ContactCalling } from '../api/contactCalling';
import { ContactsContent } from '../components/ContactsContent';

export type ContactsPageProps = { search?: ContactSearch; calling?: ContactCalling };

export default function ContactsPage({ search, calling }: ContactsPageProps) {
  const { state } = useSession();
  if (state.status !== 'authenticated') return null;
  const { accessToken, user } = state.session;
  // Another account or user starts a page of its own, with nothing of the previous one.
  return <ContactsContent key={`${user.tenantId}:${user.id}`} accessToken={accessToken} search={search} calling={calling} />;
}
