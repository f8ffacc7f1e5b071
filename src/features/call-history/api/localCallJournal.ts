import {
  CALL_JOURNAL_UPDATED_EVENT,
  callJournalBridge,
  type CallJournalBridge,
  type CallJournalEntry,
  type CallJournalFilter,
} from '../../../shared/call-journal/callJournalBridge';
import { isInsideDesktopShell, listen } from '../../../shared/shell/shellClient';

export class LocalCallJournalError extends Error {
  readonly code = 'journal_read_failed';
  constructor() {
    super('Local call journal could not be read');
    this.name = 'LocalCallJournalError';
  }
}

export type LocalCallJournalPort = {
  isAvailable(): boolean;
  list(filter: CallJournalFilter): Promise<CallJournalEntry[]>;
  subscribe(listener: () => void): Promise<() => void>;
};

export type LocalCallJournalSources = {
  journal: Pick<CallJournalBridge, 'list'>;
  insideShell: () => boolean;
  listenUpdates: (listener: () => void) => Promise<() => void>;
};

// The history's view of the journal: every read failure is one failure, and the native code stays here.
export class NativeLocalCallJournal implements LocalCallJournalPort {
  private readonly sources: LocalCallJournalSources;

  constructor(sources: LocalCallJournalSources) {
    this.sources = sources;
  }

  isAvailable(): boolean {
    return this.sources.insideShell();
  }

  async list(filter: CallJournalFilter): Promise<CallJournalEntry[]> {
    try {
      return await this.sources.journal.list(filter);
    } catch {
      throw new LocalCallJournalError();
    }
  }

  async subscribe(listener: () => void): Promise<() => void> {
    if (!this.sources.insideShell()) return () => undefined;
    return await this.sources.listenUpdates(listener);
  }
}

export const localCallJournal: LocalCallJournalPort = new NativeLocalCallJournal({
  journal: callJournalBridge,
  insideShell: isInsideDesktopShell,
  listenUpdates: (listener) => listen(CALL_JOURNAL_UPDATED_EVENT, () => listener()),
});
