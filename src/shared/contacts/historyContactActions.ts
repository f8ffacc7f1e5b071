// The contact side of the call history: whether a caller is already known somewhere, and saving
// an unknown caller. The contacts subsystem fills `historyContactActions`; until then every number
// counts as not checked and nothing can be saved.

export type ContactSource = { kind: 'local'; displayName: string } | { kind: 'business'; providerKey: string; displayName: string };

export type ExistingHistoryContact = { source: ContactSource; displayName?: string };

export type ContactOptionalField = 'last-name' | 'company-name';

export type ContactDestination =
  | { kind: 'local'; displayName: string }
  | { kind: 'business'; providerKey: string; displayName: string; optionalFields: readonly ContactOptionalField[] };

export type HistoryContactPreparation =
  | { status: 'existing'; matches: readonly ExistingHistoryContact[] }
  | { status: 'unavailable' }
  | { status: 'ready'; destination: ContactDestination; phoneNumber: string };

export type HistoryContactDraft = { phoneNumber: string; firstName: string; lastName?: string; companyName?: string };

export type HistoryContactSaveInput = {
  journalId: string;
  expectedDestination: ContactDestination;
  contact: HistoryContactDraft;
};

export type ContactActionErrorCode = 'record_unavailable' | 'lookup_unavailable' | 'destination_unavailable' | 'write_outcome_unknown' | 'busy';

export class ContactActionError extends Error {
  readonly code: ContactActionErrorCode;
  constructor(code: ContactActionErrorCode) {
    super('Contact action could not be completed');
    this.name = 'ContactActionError';
    this.code = code;
  }
}

export type HistoryContactActions = {
  prepareHistoryContact(journalId: string): Promise<HistoryContactPreparation>;
  saveHistoryContact(input: HistoryContactSaveInput): Promise<{ outcome: 'created' | 'existing' }>;
};

export const historyContactActions: HistoryContactActions = {
  prepareHistoryContact: () => Promise.reject(new ContactActionError('lookup_unavailable')),
  saveHistoryContact: () => Promise.reject(new ContactActionError('destination_unavailable')),
};
