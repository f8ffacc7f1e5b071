import { useEffect, useMemo, useSyncExternalStore } from 'react';
import type { ContactSearch } from '../../../shared/contacts/contactSearch';
import type { ContactCalling } from '../api/contactCalling';
import { canCall, ContactsController, type CallingState } from '../model/contactsController';

const CHECKING: CallingState = { status: 'loading' };

// The contacts page's controller; the telephone systems are checked again for every new token.
export function useContacts(accessToken: string, search: ContactSearch, calling: ContactCalling) {
  const controller = useMemo(() => new ContactsController(search, calling), [search, calling]);
  useEffect(() => controller.attach(), [controller]);
  useEffect(() => controller.checkTargets(accessToken), [controller, accessToken]);
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  // A new token shows the check as running from the render that brings it, with nothing of the old one.
  const shown = state.checkedFor === accessToken ? state : { ...state, calling: CHECKING };
  return { ...shown, canCall: canCall(shown), controller };
}
