import { z } from 'zod/mini';
import { maxUtf16Units } from '@rir-cti/connector-sdk/text';
import { UuidSchema } from '@rir-cti/contracts/identity';
import { E164PhoneNumberSchema, RelayDeliveryMessageSchema, remotePartyPhoneNumber } from '@rir-cti/contracts/relay';
import { PopupLayoutSchema } from '@rir-cti/popup-sdk/layout';
import { PopupWidgetValuesSchema } from '@rir-cti/popup-sdk/values';
import { BusinessContactTargetSchema } from '../contacts/contactDestination';

// What the main window and the call pop-up window say to each other. The pop-up page renders the
// render state; everything it sends back is checked again against the call that is shown.

export const CALL_POPUP_WINDOW_LABEL = 'call-popup';
export const CALL_POPUP_ROUTE = '/call-popup';

export const CALL_POPUP_MESSAGE_EVENT = 'rir://call-popup/message';
export const CALL_POPUP_READY_EVENT = 'rir://call-popup/ready';
export const CALL_POPUP_CONTACT_SAVED_EVENT = 'rir://call-popup/contact-saved';
export const CALL_POPUP_BUSINESS_SAVE_REQUEST_EVENT = 'rir://call-popup/business-contact-save-request';
export const CALL_POPUP_BUSINESS_SAVE_RESULT_EVENT = 'rir://call-popup/business-contact-save-result';

export const MAXIMUM_DISPLAY_NAME_UNITS = 4_096;

const DisplayNameSchema = z.string().check(z.trim(), z.minLength(1), maxUtf16Units(MAXIMUM_DISPLAY_NAME_UNITS));

export const CallPopupCaptureSchema = z.discriminatedUnion('mode', [
  z.strictObject({ mode: z.literal('local') }),
  z.strictObject({ mode: z.literal('business'), targets: z.array(BusinessContactTargetSchema).check(z.minLength(1), z.maxLength(20)) }),
]);
export type CallPopupCapture = z.infer<typeof CallPopupCaptureSchema>;

export const CallPopupContactStateSchema = z.discriminatedUnion('status', [
  z.strictObject({ status: z.literal('known'), displayName: z.optional(DisplayNameSchema) }),
  z.strictObject({ status: z.literal('multiple'), candidateCount: z.literal(2) }),
  z.strictObject({
    status: z.literal('unknown'),
    capture: CallPopupCaptureSchema,
    phase: z.enum(['during_call', 'after_call']),
    phoneNumber: E164PhoneNumberSchema,
  }),
]);
export type CallPopupContactState = z.infer<typeof CallPopupContactStateSchema>;

export const CallPopupCandidateSchema = z.strictObject({ values: PopupWidgetValuesSchema, displayName: z.optional(DisplayNameSchema) });
export type CallPopupCandidate = z.infer<typeof CallPopupCandidateSchema>;

export const CallPopupRenderStateSchema = z
  .strictObject({
    message: RelayDeliveryMessageSchema,
    layout: PopupLayoutSchema,
    values: PopupWidgetValuesSchema,
    contact: CallPopupContactStateSchema,
    candidates: z.optional(z.tuple([CallPopupCandidateSchema, CallPopupCandidateSchema])),
  })
  .check(
    z.refine((state) => state.contact.status !== 'multiple' || state.candidates !== undefined, {
      message: 'Two candidate projections are required for a multiple-contact popup',
    }),
    z.refine((state) => state.contact.status === 'multiple' || state.candidates === undefined, {
      message: 'Candidate projections are exclusive to a multiple-contact popup',
    }),
  );
export type CallPopupRenderState = z.infer<typeof CallPopupRenderStateSchema>;

const contactName = z.string().check(z.trim(), z.minLength(1), maxUtf16Units(160));

export const BusinessContactDraftSchema = z.strictObject({
  phoneNumber: E164PhoneNumberSchema,
  firstName: contactName,
  lastName: z.optional(contactName),
  companyName: z.optional(contactName),
});
export type BusinessContactDraft = z.infer<typeof BusinessContactDraftSchema>;

export const BusinessContactSaveRequestSchema = z.strictObject({
  requestId: UuidSchema,
  providerKey: z.string().check(z.regex(/^[a-z0-9._-]{1,80}$/u)),
  contact: BusinessContactDraftSchema,
});
export type BusinessContactSaveRequest = z.infer<typeof BusinessContactSaveRequestSchema>;

export const BusinessContactSaveResultSchema = z.discriminatedUnion('status', [
  z.strictObject({ requestId: UuidSchema, status: z.literal('saved'), outcome: z.enum(['created', 'existing']) }),
  z.strictObject({ requestId: UuidSchema, status: z.literal('error'), errorCode: z.enum(['save_failed', 'reauthorization_required']) }),
]);
export type BusinessContactSaveResult = z.infer<typeof BusinessContactSaveResultSchema>;

export function remoteNumberOf(state: Pick<CallPopupRenderState, 'message'>): string {
  return remotePartyPhoneNumber(state.message.envelope.data);
}
