import { CodedError } from '@rir-cti/contracts/failureCode';
import {
  BusinessContactSaveResultSchema,
  CALL_POPUP_BUSINESS_SAVE_REQUEST_EVENT,
  CALL_POPUP_BUSINESS_SAVE_RESULT_EVENT,
  type BusinessContactDraft,
  type BusinessContactSaveResult,
} from '../../../shared/call-popup/callPopupContract';
import { emitTo, listen, type Unlisten } from '../../../shared/shell/shellClient';

export const BUSINESS_SAVE_TIMEOUT_MILLISECONDS = 15_000;

// Asks the main window to create the contact and waits for its answer to this request alone.
// The listener is in place before the request leaves, so an early answer is never missed.
export function saveBusinessContact(
  providerKey: string,
  contact: BusinessContactDraft,
  newRequestId: () => string = () => crypto.randomUUID(),
): Promise<BusinessContactSaveResult> {
  const requestId = newRequestId();
  return new Promise<BusinessContactSaveResult>((resolve, reject) => {
    let finished = false;
    let remove: Unlisten | null = null;
    const finish = (settle: () => void) => {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      remove?.();
      settle();
    };
    const timer = setTimeout(
      () => finish(() => reject(new CodedError('BUSINESS_CONTACT_SAVE_TIMEOUT'))),
      BUSINESS_SAVE_TIMEOUT_MILLISECONDS,
    );
    listen<unknown>(CALL_POPUP_BUSINESS_SAVE_RESULT_EVENT, (payload) => {
      const result = BusinessContactSaveResultSchema.safeParse(payload);
      if (result.success && result.data.requestId === requestId) finish(() => resolve(result.data));
    })
      .then((unlisten) => {
        if (finished) {
          unlisten();
          return;
        }
        remove = unlisten;
        return emitTo('main', CALL_POPUP_BUSINESS_SAVE_REQUEST_EVENT, { requestId, providerKey, contact });
      })
      .catch((reason: unknown) => finish(() => reject(reason)));
  });
}
