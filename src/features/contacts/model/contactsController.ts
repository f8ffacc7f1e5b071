import { BusinessContactSearchInputSchema, type ContactSearch, type ContactSearchSourceResult } from '../../../shared/contacts/contactSearch';
import { ObservableState } from '../../../shared/state/observableState';
import type { ContactCallTarget, ContactCalling } from '../api/contactCalling';

export type SearchState =
  | { status: 'idle' }
  | { status: 'searching' }
  | { status: 'invalid' }
  | { status: 'error' }
  | { status: 'ready'; sources: ContactSearchSourceResult[] };

export type CallingState = { status: 'loading' } | { status: 'unavailable' } | { status: 'ready'; targets: ContactCallTarget[] };

export type CallState = 'idle' | 'pending' | 'sent' | 'error';

export type ContactsState = {
  readonly search: SearchState;
  readonly calling: CallingState;
  // The access token the telephone systems were checked for; another one shows the check as running.
  readonly checkedFor: string | null;
  readonly selectedProvider: string;
  readonly callState: CallState;
};

// A dial may start when the chosen system is among those checked and no call is being handed over.
export function canCall({ calling, selectedProvider, callState }: Pick<ContactsState, 'calling' | 'selectedProvider' | 'callState'>): boolean {
  return calling.status === 'ready' && calling.targets.some((target) => target.providerKey === selectedProvider) && callState !== 'pending';
}

// The choice kept through a new check while it is still offered; a single system is chosen by itself.
function chosenAfterCheck(selected: string, targets: readonly ContactCallTarget[]): string {
  if (targets.some((target) => target.providerKey === selected)) return selected;
  return targets.length === 1 ? (targets[0] as ContactCallTarget).providerKey : '';
}

// The contacts page of one account: nothing runs without the user's action, a search only on
// submit and a call only on a number's button. Answers that arrive while detached are dropped.
export class ContactsController extends ObservableState<ContactsState> {
  private attached = false;
  private token: string | null = null;
  // Outside the published state: they guard against a second submit before React has rendered.
  private searchPending = false;
  private callPending = false;
  private targetRequest = 0;

  constructor(
    private readonly searchPort: ContactSearch,
    private readonly callingPort: ContactCalling,
  ) {
    super({ search: { status: 'idle' }, calling: { status: 'loading' }, checkedFor: null, selectedProvider: '', callState: 'idle' });
  }

  attach(): () => void {
    this.attached = true;
    return () => {
      this.attached = false;
    };
  }

  // Which telephone systems can call for this token; only the newest check's answer counts.
  checkTargets(token: string): void {
    this.token = token;
    const request = ++this.targetRequest;
    const current = () => this.attached && request === this.targetRequest;
    this.update({ calling: { status: 'loading' }, checkedFor: token });
    this.callingPort.targets(token).then(
      (targets) => {
        if (current()) this.update({ calling: { status: 'ready', targets }, selectedProvider: chosenAfterCheck(this.getState().selectedProvider, targets) });
      },
      () => {
        if (current()) this.update({ calling: { status: 'unavailable' } });
      },
    );
  }

  recheckTargets(): void {
    if (this.token !== null) this.checkTargets(this.token);
  }

  select(providerKey: string): void {
    this.update({ selectedProvider: providerKey });
  }

  search(query: string): void {
    if (this.searchPending) return;
    const input = BusinessContactSearchInputSchema.safeParse({ query });
    if (!input.success) {
      this.update({ search: { status: 'invalid' } });
      return;
    }
    this.searchPending = true;
    this.update({ search: { status: 'searching' }, callState: 'idle' });
    this.searchPort
      .search(input.data.query)
      .then(
        (sources) => {
          if (this.attached) this.update({ search: { status: 'ready', sources } });
        },
        () => {
          if (this.attached) this.update({ search: { status: 'error' } });
        },
      )
      .finally(() => {
        this.searchPending = false;
      });
  }

  call(phoneNumber: string): void {
    const state = this.getState();
    if (this.callPending || this.token === null || !canCall(state)) return;
    this.callPending = true;
    this.update({ callState: 'pending' });
    this.callingPort
      .dial({ accessToken: this.token, providerKey: state.selectedProvider, phoneNumber })
      .then(
        () => {
          if (this.attached) this.update({ callState: 'sent' });
        },
        () => {
          if (this.attached) this.update({ callState: 'error' });
        },
      )
      .finally(() => {
        this.callPending = false;
      });
  }
}
