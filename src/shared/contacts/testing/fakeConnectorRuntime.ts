import { vi } from 'vitest';
import { CodedError } from '@rir-cti/contracts/failureCode';
import {
  type BusinessConnectorRuntime,
  type BusinessConnectorSnapshot,
  type CallerLookupProjection,
  type ContactSearchSource,
  type CreateContactInput,
  type ResolveCallerInput,
} from '../../provider-connections/businessConnectorRuntime';

// The members of the business connector runtime that contact search and the history's contact
// actions use, answering from replaceable handlers; `changeAccount` is a sign-in or sign-out.

export const SCOPE = '3f2a6c1e-9b4d-4e7f-8a2b-5c6d7e8f9a0b';

export type FakeSnapshot = {
  providerKey: string;
  displayName?: string;
  connected?: boolean;
  widgets?: { id: string; presentation: string }[];
};

export function snapshot({ providerKey, displayName, connected = true, widgets = [] }: FakeSnapshot): BusinessConnectorSnapshot {
  return { providerKey, displayName: displayName ?? providerKey, connected, widgets: widgets as never };
}

type Handlers = {
  ensureReady: () => Promise<readonly BusinessConnectorSnapshot[]>;
  resolveCaller: (input: ResolveCallerInput) => Promise<CallerLookupProjection>;
  createContact: (input: CreateContactInput) => Promise<{ outcome: 'created' | 'existing'; recordReference: string }>;
  contactSearchSources: () => readonly ContactSearchSource[];
  searchContacts: (input: { providerKey: string; query: string }) => Promise<unknown>;
};

export function fakeConnectorRuntime(handlers: Partial<Handlers> = {}) {
  let generation = 0;
  const runtime = {
    getAccountGeneration: () => generation,
    assertAccountGeneration(expected: number) {
      if (expected !== generation) throw new CodedError('BUSINESS_CONNECTOR_ACCOUNT_CHANGED');
    },
    ensureReady: vi.fn(handlers.ensureReady ?? (() => Promise.resolve([]))),
    resolveCaller: vi.fn(handlers.resolveCaller ?? (() => Promise.resolve({ status: 'not-found', widgets: [] } as CallerLookupProjection))),
    createContact: vi.fn(handlers.createContact ?? (() => Promise.resolve({ outcome: 'created' as const, recordReference: 'record-1' }))),
    contactSearchSources: vi.fn(handlers.contactSearchSources ?? (() => [])),
    searchContacts: vi.fn(handlers.searchContacts ?? (() => Promise.resolve({ results: [], truncated: false }))),
  };
  return {
    runtime: runtime as typeof runtime & Pick<BusinessConnectorRuntime, 'searchContacts' | 'createContact'>,
    changeAccount() {
      generation += 1;
    },
  };
}
