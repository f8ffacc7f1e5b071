import { isInsideDesktopShell } from '../shell/shellClient';

export type CallJournalFilter = { fromEpochMs?: number; toEpochMs?: number };

export type CallJournalBridge = {
  count(filter: CallJournalFilter): Promise<number>;
};

export const CALL_JOURNAL_UPDATED_EVENT = 'rir://call-journal/updated';

export class CallJournalBridgeError extends Error {
  readonly code: string;
  constructor(code: string) {
    super('Call journal operation failed');
    this.name = 'CallJournalBridgeError';
    this.code = code;
  }
}

// Filled in by the call-journal subsystem; outside the shell the journal is never reachable.
export const callJournalBridge: CallJournalBridge = {
  count: () =>
    Promise.reject(new CallJournalBridgeError(isInsideDesktopShell() ? 'CALL_JOURNAL_BRIDGE_UNAVAILABLE' : 'SHELL_UNAVAILABLE')),
};
