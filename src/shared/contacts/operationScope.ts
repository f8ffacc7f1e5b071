import { CodedError } from '@rir-cti/contracts/failureCode';
import { UuidSchema } from '@rir-cti/contracts/identity';
import { EDGE_RUNTIME_UNAVAILABLE } from '../errors/edgeRuntimeUnavailable';
import { checked, type ContactsShell } from './localContacts';

// The business operation scope of the signed-in account. Account-bound commands get it back as
// `expectedAccountScope`, so the native side refuses them once another account has signed in.
export async function readBusinessOperationScope(shell: ContactsShell): Promise<string> {
  if (!shell.isInsideDesktopShell()) throw new CodedError(EDGE_RUNTIME_UNAVAILABLE);
  const reply = await shell.invoke('get_business_operation_scope');
  return checked(UuidSchema, reply, 'BUSINESS_OPERATION_SCOPE_INVALID');
}
