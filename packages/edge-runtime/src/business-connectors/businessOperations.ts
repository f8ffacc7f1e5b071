import { z } from 'zod/mini';
import { UuidSchema } from '@rir-cti/contracts/identity';
import { E164PhoneNumberSchema } from '@rir-cti/contracts/relay';
import type { BusinessConnectorAdapter } from '@rir-cti/connector-sdk/adapter';
import {
  BusinessContactCreateInputSchema,
  BusinessContactCreateProjectionSchema,
  BusinessContactSearchInputSchema,
  BusinessContactSearchProjectionSchema,
  type BusinessContactCreateInput,
  type BusinessContactCreateOptionalField,
  type BusinessContactSearchProjection,
} from '@rir-cti/connector-sdk/contacts';
import { LOCAL_TABULAR_FILE_STRATEGY } from '@rir-cti/connector-sdk/manifest';
import {
  MAXIMUM_PLAN_REQUESTS,
  OperationRequestSchema,
  type CallerLookupProjection,
  type OperationPlan,
  type OperationRequest,
  type OperationResponse,
} from '@rir-cti/connector-sdk/plans';
import type { BusinessConnections, BusinessConnectorSnapshot } from './businessConnections';
import { CallerBooks, systemTimers, wholeBookRequest, type CallerBookTimers } from './callerBooks';
import { BusinessConnectorCode, fail, isCredentialRefusal } from './errors';
import {
  LocalTabularImportInputSchema,
  type LocalTabularImportInput,
  type LocalTabularImportResult,
  type LocalTabularInspection,
} from './localTabular';
import type { BusinessConnectorNativePort } from './nativePort';
import { boundedCallerLookupProjection } from './popupBounds';

export type AccountFence = {
  // The generation and the business operation scope that the caller captured for its task.
  readonly expectedAccountGeneration?: number;
  readonly expectedAccountScope?: string;
};

export type ResolveCallerInput = AccountFence & {
  readonly providerKey: string;
  readonly phoneNumber: string;
  readonly widgetIds: readonly string[];
  // Epoch milliseconds. A provider whose lookup reads its whole book answers from the book it read
  // last; a number that book does not hold is read afresh, unless that book was read since this time
  // (one visit of the history reads each book at most once).
  readonly bookReadSince?: number;
};

export type CreateContactInput = AccountFence & {
  readonly providerKey: string;
  readonly phoneNumber: string;
  readonly firstName: string;
  readonly lastName?: string;
  readonly companyName?: string;
};

export type BusinessContactTarget = {
  readonly providerKey: string;
  readonly displayName: string;
  readonly optionalFields: readonly BusinessContactCreateOptionalField[];
};

export type BusinessContactCreateOutcome = {
  readonly outcome: 'created' | 'existing';
  readonly recordReference: string;
};

export type ContactSearchSource = { readonly providerKey: string; readonly displayName: string };

export type LocalFileInspectionInput = { readonly providerKey: string; readonly fileName: string; readonly contents: string };

// 1 to 5 well-formed requests with pairwise different operation ids, checked before anything runs.
export function validateOperationPlan(requests: unknown): OperationPlan {
  if (!Array.isArray(requests) || requests.length < 1 || requests.length > MAXIMUM_PLAN_REQUESTS) {
    fail(BusinessConnectorCode.operationPlanInvalid);
  }
  const ids = new Set<string>();
  for (const request of requests) {
    if (!OperationRequestSchema.safeParse(request).success) fail(BusinessConnectorCode.operationPlanInvalid);
    const { operationId } = request as OperationRequest;
    if (ids.has(operationId)) fail(BusinessConnectorCode.operationPlanInvalid);
    ids.add(operationId);
  }
  return requests as OperationPlan;
}

const canSearch = (adapter: BusinessConnectorAdapter) =>
  adapter.manifest.capabilities.includes('contact-search') && adapter.createContactSearch !== undefined && adapter.mapContactSearch !== undefined;

const canCreate = (adapter: BusinessConnectorAdapter) =>
  adapter.manifest.capabilities.includes('contact-create') && adapter.createContact !== undefined && adapter.mapContactCreate !== undefined;

const hasRelatedLookup = (adapter: BusinessConnectorAdapter) =>
  adapter.createRelatedLookup !== undefined && adapter.mapRelatedLookup !== undefined;

// The follow-up values only add to a found caller: a mapping that fails drops them, never the caller.
function relatedValues(adapter: BusinessConnectorAdapter, input: Parameters<NonNullable<BusinessConnectorAdapter['mapRelatedLookup']>>[0]) {
  try {
    return adapter.mapRelatedLookup?.(input) ?? [];
  } catch {
    return [];
  }
}

// The operations that run the adapters' plans against the connection state they read: caller lookup,
// contact search and creation, single requests, records and local files. Each checks the account
// generation after every wait.
export class BusinessOperations {
  // Keys carry the generation, so an account change need not empty it.
  private readonly pendingContactWrites = new Set<string>();
  private readonly connections: BusinessConnections;
  private readonly port: BusinessConnectorNativePort;
  readonly books: CallerBooks;

  // `now` in epoch milliseconds.
  constructor(connections: BusinessConnections, port: BusinessConnectorNativePort, now: () => number = Date.now, timers: CallerBookTimers = systemTimers) {
    this.connections = connections;
    this.port = port;
    this.books = new CallerBooks({
      connections,
      // As the lookup's plan runs without a kept book.
      execute: async (providerKey, request, generation, scope) => (await this.runPlan(providerKey, [request], generation, scope, false))[0]?.payload,
      captureScope: async () => z.parse(UuidSchema, await port.captureAccountScope()),
      now,
      timers,
    });
  }

  async inspectLocalFile(input: LocalFileInspectionInput): Promise<LocalTabularInspection> {
    this.requireLocalFileConnector(input.providerKey);
    if (this.port.inspectLocalFile === undefined) fail(BusinessConnectorCode.localTabularRuntimeUnavailable);
    return await this.port.inspectLocalFile(input.providerKey, input.fileName, input.contents);
  }

  async importLocalFile(input: LocalTabularImportInput): Promise<{ result: LocalTabularImportResult; snapshot: BusinessConnectorSnapshot }> {
    const generation = this.connections.getAccountGeneration();
    const checked = z.parse(LocalTabularImportInputSchema, input);
    const adapter = this.requireLocalFileConnector(checked.providerKey);
    if (this.port.importLocalFile === undefined) fail(BusinessConnectorCode.localTabularRuntimeUnavailable);
    const result = await this.port.importLocalFile(checked);
    this.connections.assertAccountGeneration(generation);
    const snapshot = this.connections.acceptImportedDataset(adapter, result.discoveryPayload);
    return { result, snapshot };
  }

  async openRecord(providerKey: string, url: string): Promise<void> {
    this.connections.requireConnector(providerKey);
    await this.port.openRecord(providerKey, url);
  }

  resolveCaller(input: ResolveCallerInput): Promise<CallerLookupProjection> {
    return this.lookUpCaller(input, false);
  }

  // `fresh`: the whole book is read for this lookup, not taken from what was read before.
  private async lookUpCaller(input: ResolveCallerInput, fresh: boolean): Promise<CallerLookupProjection> {
    const generation = input.expectedAccountGeneration ?? this.connections.getAccountGeneration();
    this.connections.assertAccountGeneration(generation);
    const phoneNumber = z.parse(E164PhoneNumberSchema, input.phoneNumber);
    const scope = await this.workflowScope(input.expectedAccountScope, generation);
    this.connections.assertAccountGeneration(generation);

    const adapter = this.connections.requireConnector(input.providerKey);
    const wanted = new Set(input.widgetIds);
    const widgets = (this.connections.snapshotOf(input.providerKey)?.widgets ?? []).filter((widget) => wanted.has(widget.id));
    const plan = validateOperationPlan(adapter.createCallerLookup({ phoneNumber, widgets }));
    const book = wholeBookRequest(adapter, plan);
    let projection: CallerLookupProjection;
    if (book === null) {
      const responses = await this.runPlan(input.providerKey, plan, generation, scope, false);
      this.connections.assertAccountGeneration(generation);
      projection = adapter.mapCallerLookup({ phoneNumber, responses, widgets });
    } else {
      projection = await this.books.lookUp({
        providerKey: input.providerKey,
        request: book,
        generation,
        scope,
        ...(input.bookReadSince === undefined ? {} : { bookReadSince: input.bookReadSince }),
        fresh,
        answer: (payload) => adapter.mapCallerLookup({ phoneNumber, responses: [{ operationId: book.operationId, payload }], widgets }),
      });
      this.connections.assertAccountGeneration(generation);
    }

    const { recordReference } = projection;
    if (projection.status === 'resolved' && recordReference !== undefined && hasRelatedLookup(adapter)) {
      const currentProjection = projection;
      const relatedPlan = adapter.createRelatedLookup?.({ recordReference, widgets, currentProjection }) ?? [];
      if (relatedPlan.length > 0) {
        const related = await this.runPlan(input.providerKey, validateOperationPlan(relatedPlan), generation, scope, false);
        this.connections.assertAccountGeneration(generation);
        projection = { ...projection, widgets: [...projection.widgets, ...relatedValues(adapter, { recordReference, responses: related, widgets, currentProjection })] };
      }
    }
    return boundedCallerLookupProjection(projection);
  }

  async contactCreateTargets(): Promise<readonly BusinessContactTarget[]> {
    const generation = this.connections.getAccountGeneration();
    await this.connections.ensureReady();
    this.connections.assertAccountGeneration(generation);
    const targets: BusinessContactTarget[] = [];
    for (const snapshot of this.connections.getSnapshot()) {
      const adapter = this.connections.findConnector(snapshot.providerKey);
      if (
        adapter === null ||
        !snapshot.connected ||
        this.connections.requiresAuthorizationRefresh(snapshot.providerKey) ||
        this.connections.requiresReauthorization(snapshot.providerKey) ||
        !canCreate(adapter)
      ) {
        continue;
      }
      targets.push({
        providerKey: snapshot.providerKey,
        displayName: snapshot.displayName,
        optionalFields: [...(adapter.manifest.contactCreate?.optionalFields ?? [])],
      });
    }
    return targets;
  }

  async createContact(input: CreateContactInput): Promise<BusinessContactCreateOutcome> {
    const generation = input.expectedAccountGeneration ?? this.connections.getAccountGeneration();
    this.connections.assertAccountGeneration(generation);
    const contact = z.parse(BusinessContactCreateInputSchema, {
      phoneNumber: input.phoneNumber,
      firstName: input.firstName,
      ...(input.lastName === undefined ? {} : { lastName: input.lastName }),
      ...(input.companyName === undefined ? {} : { companyName: input.companyName }),
    });
    // Set before the first wait: the live pop-up and the call history share this runtime, and two
    // paths must not create the same contact twice at once.
    const fence = JSON.stringify([generation, input.providerKey, contact.phoneNumber]);
    if (this.pendingContactWrites.has(fence)) fail(BusinessConnectorCode.contactCreateBusy);
    this.pendingContactWrites.add(fence);
    try {
      return await this.createFencedContact(input.providerKey, contact, generation, input.expectedAccountScope);
    } finally {
      this.pendingContactWrites.delete(fence);
    }
  }

  contactSearchSources(): readonly ContactSearchSource[] {
    const sources: ContactSearchSource[] = [];
    for (const snapshot of this.connections.getSnapshot()) {
      const adapter = this.connections.findConnector(snapshot.providerKey);
      if (snapshot.connected && adapter !== null && canSearch(adapter)) {
        sources.push({ providerKey: snapshot.providerKey, displayName: snapshot.displayName });
      }
    }
    return sources;
  }

  async searchContacts(input: { readonly providerKey: string; readonly query: string }): Promise<BusinessContactSearchProjection> {
    const { query } = z.parse(BusinessContactSearchInputSchema, { query: input.query });
    const generation = this.connections.getAccountGeneration();
    const scope = await this.captureNativeAccountScope(generation);
    await this.connections.ensureReady();
    this.connections.assertAccountGeneration(generation);

    const isSource = () => this.contactSearchSources().some((source) => source.providerKey === input.providerKey);
    const adapter = this.connections.findConnector(input.providerKey);
    if (!isSource() || adapter === null || adapter.createContactSearch === undefined || adapter.mapContactSearch === undefined) {
      fail(BusinessConnectorCode.contactSearchUnavailable);
    }
    const plan = validateOperationPlan(adapter.createContactSearch({ query }));
    const responses = await this.runPlan(input.providerKey, plan, generation, scope, true);
    this.connections.assertAccountGeneration(generation);
    // The provider may have been disconnected while its plan ran.
    if (!isSource()) fail(BusinessConnectorCode.contactSearchUnavailable);
    return z.parse(BusinessContactSearchProjectionSchema, adapter.mapContactSearch({ query, responses }));
  }

  async executeRequest(
    providerKey: string,
    request: OperationRequest,
    accountGeneration: number = this.connections.getAccountGeneration(),
    accountScope?: string,
  ): Promise<unknown> {
    this.connections.assertAccountGeneration(accountGeneration);
    let payload: unknown;
    try {
      payload = await this.port.execute(providerKey, request.operationId, request.body, request.query, accountScope);
    } catch (failure) {
      if (isCredentialRefusal(failure)) this.connections.noteCredentialVerdict(providerKey, 'refused', accountGeneration);
      throw failure;
    }
    this.connections.assertAccountGeneration(accountGeneration);
    this.connections.noteCredentialVerdict(providerKey, 'accepted', accountGeneration);
    return payload;
  }

  async captureNativeAccountScope(accountGeneration: number): Promise<string> {
    const scope = z.parse(UuidSchema, await this.port.captureAccountScope());
    this.connections.assertAccountGeneration(accountGeneration);
    return scope;
  }

  private async createFencedContact(
    providerKey: string,
    contact: BusinessContactCreateInput,
    generation: number,
    expectedAccountScope: string | undefined,
  ): Promise<BusinessContactCreateOutcome> {
    const scope = await this.workflowScope(expectedAccountScope, generation);
    this.connections.assertAccountGeneration(generation);
    const adapter = this.connections.requireConnector(providerKey);
    if (this.connections.requiresReauthorization(providerKey)) fail(BusinessConnectorCode.reauthorizationRequired);
    const targets = await this.contactCreateTargets();
    this.connections.assertAccountGeneration(generation);
    if (!targets.some((target) => target.providerKey === providerKey) || adapter.createContact === undefined || adapter.mapContactCreate === undefined) {
      fail(BusinessConnectorCode.contactCreateUnavailable);
    }

    // Whether the contact exists is read afresh, never taken from a book read before.
    const lookUp = () =>
      this.lookUpCaller(
        {
          providerKey,
          phoneNumber: contact.phoneNumber,
          widgetIds: [],
          expectedAccountGeneration: generation,
          expectedAccountScope: scope,
        },
        true,
      );
    const existing = await lookUp();
    this.connections.assertAccountGeneration(generation);
    if (existing.status === 'resolved') {
      if (existing.recordReference === undefined) fail(BusinessConnectorCode.contactCreateExistingUnidentified);
      return { outcome: 'existing', recordReference: existing.recordReference };
    }
    if (existing.status === 'ambiguous') fail(BusinessConnectorCode.contactCreateAmbiguous);

    const [request] = validateOperationPlan([adapter.createContact(contact)]);
    let payload: unknown;
    try {
      payload = await this.executeRequest(providerKey, request as OperationRequest, generation, scope);
    } catch (createFailure) {
      this.connections.assertAccountGeneration(generation);
      // The provider may have taken the request while its answer was lost.
      const again = await lookUp().catch(() => null);
      this.connections.assertAccountGeneration(generation);
      if (again?.status === 'resolved' && again.recordReference !== undefined) {
        return { outcome: 'existing', recordReference: again.recordReference };
      }
      throw createFailure;
    }
    this.connections.assertAccountGeneration(generation);
    const created = z.parse(BusinessContactCreateProjectionSchema, adapter.mapContactCreate(payload));
    return { outcome: 'created', recordReference: created.recordReference };
  }

  // A given scope must be a UUID; without one the current scope is captured.
  private async workflowScope(expectedAccountScope: string | undefined, generation: number): Promise<string> {
    if (expectedAccountScope !== undefined) return z.parse(UuidSchema, expectedAccountScope);
    return await this.captureNativeAccountScope(generation);
  }

  // All requests at once; a failing required request fails the task with its error, a failing
  // optional one is left out of the responses, which keep plan order.
  private async runPlan(
    providerKey: string,
    plan: OperationPlan,
    generation: number,
    scope: string,
    everyRequestRequired: boolean,
  ): Promise<OperationResponse[]> {
    const answers = await Promise.all(
      plan.map(async (request): Promise<OperationResponse | null> => {
        try {
          return { operationId: request.operationId, payload: await this.executeRequest(providerKey, request, generation, scope) };
        } catch (failure) {
          if (everyRequestRequired || request.failureMode === 'required') throw failure;
          return null;
        }
      }),
    );
    return answers.filter((answer): answer is OperationResponse => answer !== null);
  }

  private requireLocalFileConnector(providerKey: string): BusinessConnectorAdapter {
    const adapter = this.connections.requireConnector(providerKey);
    if (adapter.manifest.credential.strategy !== LOCAL_TABULAR_FILE_STRATEGY) fail(BusinessConnectorCode.localTabularConnectorRequired);
    return adapter;
  }
}
