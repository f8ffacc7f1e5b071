import type { BusinessConnectorAdapter } from '@rir-cti/connector-sdk/adapter';
import type { CallerLookupProjection, OperationPlan, OperationRequest } from '@rir-cti/connector-sdk/plans';
import type { BusinessConnections } from './businessConnections';

// The whole contact books that caller lookups read (Lexware's and Microsoft 365's contact lists: their
// numbers are stored as typed, so no provider can be asked for one), kept as they were read, in this
// memory only, for the account scope and connection they were read with. A lookup maps the kept book
// with the adapter's own mapping, so a hit is what a read of that book gives (the mappings only read
// the answers they are given). A number the book does not hold is read afresh, unless the lookup says
// a book read since a given time will do (one visit of the history); lookups that need a read at the
// same time share one. The book is read again in the background once it is
// CALLER_BOOK_REFRESH_MILLISECONDS old, and goes with an account change, a disconnection, a new
// connection, a renewed authorization, another scope and any failed read.

export const CALLER_BOOK_REFRESH_MILLISECONDS = 300_000;
// A book the background read has not replaced by then (its timer held up) is not used.
export const CALLER_BOOK_MAXIMUM_AGE_MILLISECONDS = 2 * CALLER_BOOK_REFRESH_MILLISECONDS;

export type CallerBookTimers = {
  set(run: () => void, milliseconds: number): unknown;
  clear(handle: unknown): void;
};

export const systemTimers: CallerBookTimers = {
  set: (run, milliseconds) => setTimeout(run, milliseconds),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// A caller lookup's plan that is one request reading the same book whatever the number: a paginated
// operation asked without body or query.
export function wholeBookRequest(adapter: BusinessConnectorAdapter, plan: OperationPlan): OperationRequest | null {
  const [request] = plan;
  if (plan.length !== 1 || request === undefined || request.failureMode !== 'required' || request.body !== undefined || request.query !== undefined) return null;
  const operation = adapter.manifest.operations.find((candidate) => candidate.id === request.operationId);
  return operation?.pagination === undefined ? null : request;
}

export type CallerBookLookup = {
  readonly providerKey: string;
  readonly request: OperationRequest;
  readonly generation: number;
  readonly scope: string;
  // Epoch milliseconds: a book whose read ended since then answers a number it does not hold too;
  // without it such a number waits for the running read or one of its own.
  readonly bookReadSince?: number;
  // A read of its own, never the kept book: the check before a contact is written.
  readonly fresh: boolean;
  // The adapter's mapping of a book for this lookup; may throw.
  readonly answer: (payload: unknown) => CallerLookupProjection;
};

type Execute = (providerKey: string, request: OperationRequest, generation: number, scope: string) => Promise<unknown>;

type Read = { readonly startedAt: number; readonly payload: Promise<unknown> };

type Book = {
  readonly providerKey: string;
  readonly operationId: string;
  readonly generation: number;
  readonly scope: string;
  // The provider's connection changes when the book was made: a new connection is another book.
  readonly connection: number;
  readonly request: OperationRequest;
  kept: { readonly payload: unknown; readonly startedAt: number; readonly endedAt: number } | null;
  // The shared read; a write's own read is not in it.
  reading: Read | null;
  timer: unknown;
};

export type CallerBookPorts = {
  readonly connections: Pick<BusinessConnections, 'getAccountGeneration' | 'snapshotOf' | 'requiresReauthorization' | 'connectionChangeCount' | 'subscribe' | 'subscribeCredentialVerdicts'>;
  readonly execute: Execute;
  readonly captureScope: () => Promise<string>;
  // Epoch milliseconds.
  readonly now: () => number;
  readonly timers: CallerBookTimers;
};

export class CallerBooks {
  private readonly books = new Map<string, Book>();
  private readonly ports: CallerBookPorts;

  constructor(ports: CallerBookPorts) {
    this.ports = ports;
    // Every published change (account change, disconnection, connection, renewal flags) is checked at once.
    ports.connections.subscribe(() => {
      for (const book of [...this.books.values()]) if (!this.usable(book)) this.drop(book);
    });
    // A credential the provider refused in any operation: its book goes with it until it answers again.
    ports.connections.subscribeCredentialVerdicts((providerKey, verdict) => {
      const book = this.books.get(providerKey);
      if (verdict === 'refused' && book !== undefined) this.drop(book);
    });
  }

  async lookUp(input: CallerBookLookup): Promise<CallerLookupProjection> {
    const askedAt = this.ports.now();
    const book = this.bookFor(input);
    // Not kept for a provider that is not connected or must be authorized again: read as it comes.
    if (book === null) return input.answer(await this.ports.execute(input.providerKey, input.request, input.generation, input.scope));
    if (input.fresh) return input.answer(await this.read(book, false));
    const kept = book.kept;
    if (kept !== null && askedAt - kept.startedAt < CALLER_BOOK_MAXIMUM_AGE_MILLISECONDS) {
      const answer = answerOf(input, kept.payload);
      const readSince = input.bookReadSince !== undefined && kept.endedAt >= input.bookReadSince;
      if (answer !== null && (answer.status !== 'not-found' || readSince)) return answer;
    }
    return input.answer(await this.read(book, true));
  }

  // A session renewal that found another account replaced the scope and purged that account's data.
  // A scope that cannot be read confirms no book.
  async dropOtherScopes(): Promise<void> {
    if (this.books.size === 0) return;
    const scope = await this.ports.captureScope().catch(() => null);
    for (const book of [...this.books.values()]) if (book.scope !== scope) this.drop(book);
  }

  private bookFor(input: CallerBookLookup): Book | null {
    const current = this.books.get(input.providerKey);
    if (
      current !== undefined &&
      current.generation === input.generation &&
      current.scope === input.scope &&
      current.operationId === input.request.operationId &&
      this.usable(current)
    ) {
      return current;
    }
    if (current !== undefined) this.drop(current);
    const book: Book = {
      providerKey: input.providerKey,
      operationId: input.request.operationId,
      generation: input.generation,
      scope: input.scope,
      connection: this.ports.connections.connectionChangeCount(input.providerKey),
      request: input.request,
      kept: null,
      reading: null,
      timer: null,
    };
    if (!this.usable(book)) return null;
    this.books.set(book.providerKey, book);
    return book;
  }

  private usable(book: Book): boolean {
    const { connections } = this.ports;
    return (
      book.generation === connections.getAccountGeneration() &&
      connections.snapshotOf(book.providerKey)?.connected === true &&
      !connections.requiresReauthorization(book.providerKey) &&
      connections.connectionChangeCount(book.providerKey) === book.connection
    );
  }

  private read(book: Book, shared: boolean): Promise<unknown> {
    if (shared && book.reading !== null) return book.reading.payload;
    const startedAt = this.ports.now();
    const payload = this.ports.execute(book.providerKey, book.request, book.generation, book.scope);
    const read: Read = { startedAt, payload };
    if (shared) book.reading = read;
    // Registered before any lookup waits for the read, so the book is kept or dropped first.
    payload.then(
      (value) => {
        if (book.reading === read) book.reading = null;
        this.keep(book, startedAt, value);
      },
      () => {
        if (book.reading === read) book.reading = null;
        this.drop(book);
      },
    );
    return payload;
  }

  private keep(book: Book, startedAt: number, payload: unknown): void {
    if (this.books.get(book.providerKey) !== book || !this.usable(book)) return;
    // A read begun before the kept one is older than it.
    if (book.kept !== null && book.kept.startedAt > startedAt) return;
    book.kept = { payload, startedAt, endedAt: this.ports.now() };
    this.ports.timers.clear(book.timer);
    const due = Math.max(0, startedAt + CALLER_BOOK_REFRESH_MILLISECONDS - this.ports.now());
    book.timer = this.ports.timers.set(() => void this.readAgain(book), due);
  }

  // The background read, with the scope of now: a book of another scope goes instead.
  private async readAgain(book: Book): Promise<void> {
    book.timer = null;
    if (this.books.get(book.providerKey) !== book) return;
    if (!this.usable(book)) {
      this.drop(book);
      return;
    }
    try {
      const scope = await this.ports.captureScope();
      if (scope !== book.scope) this.drop(book);
      else await this.read(book, true);
    } catch {
      // A failed read has dropped the book already; a scope that cannot be read leaves it unconfirmed.
      this.drop(book);
    }
  }

  private drop(book: Book): void {
    if (this.books.get(book.providerKey) === book) this.books.delete(book.providerKey);
    this.ports.timers.clear(book.timer);
    book.timer = null;
    book.kept = null;
    book.reading = null;
  }
}

// A kept book the mapping cannot read is no answer: the book is read again, as it would have been.
function answerOf(input: CallerBookLookup, payload: unknown): CallerLookupProjection | null {
  try {
    return input.answer(payload);
  } catch {
    return null;
  }
}
