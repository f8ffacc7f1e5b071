import { randomUUID } from 'node:crypto';
import { RequestError } from './server';
import { BusinessApiDouble, bearerToken, jsonBody, type ApiRequest, type ApiResponse } from './business-server';
import type { KeptContainers } from './persistence';

// Lexware Office's public API (api.lexware.io) as the catalog uses it: the profile, the contacts list and
// the voucher list as numbered pages (page from 0, size 1 to 250, default 25) in the Spring page form
// {content, first, last, number, numberOfElements, size, totalElements, totalPages, sort}, and contact
// creation. The private API key is a bearer token.
// Control (besides the shared actions): POST/GET contacts {contacts: [...]} or {count} for numbered ones;
// POST/GET vouchers {vouchers: [...]}. A contact is a person or a company, never both, as Lexware keeps
// it: a company's people are its contactPersons, each with its own phoneNumber.
export const LEXWARE_PORT = 3113;
export const LEXWARE_DEFAULT_KEY = 'lexware-double-api-key-0000000001';
const MAX_PAGE_SIZE = 250;
const DEFAULT_PAGE_SIZE = 25;

const VOUCHER_TYPES = new Set(['salesinvoice', 'salescreditnote', 'purchaseinvoice', 'purchasecreditnote', 'invoice',
  'downpaymentinvoice', 'creditnote', 'orderconfirmation', 'quotation', 'deliverynote', 'any']);
const VOUCHER_STATUSES = new Set(['draft', 'open', 'paid', 'paidoff', 'voided', 'transferred', 'sepadebit', 'overdue',
  'accepted', 'rejected', 'unchecked', 'any']);

type Record_ = Record<string, unknown>;

function failure(status: number, error: string, path: string, message: string, details?: unknown[]): ApiResponse {
  const body: Record_ = { timestamp: new Date().toISOString(), status, error, path, traceId: randomUUID().replace(/-/gu, '').slice(0, 16), message };
  if (details) body.details = details;
  return { status, body };
}

// Lexware's ids are UUIDs; a numbered contact's tells its number in the last group.
export function numberedContactId(n: number): string {
  return `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
}

function isRecord(value: unknown): value is Record_ {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export class LexwareDouble extends BusinessApiDouble {
  readonly name = 'lexware';
  readonly apiHost = 'api.lexware.io';
  readonly port = LEXWARE_PORT;
  readonly defaultCredential = LEXWARE_DEFAULT_KEY;

  private contacts: Record_[] = [];
  private vouchers: Record_[] = [];

  protected credentialOf(request: ApiRequest): string | undefined {
    return bearerToken(request);
  }

  protected unauthorized(): ApiResponse {
    return { status: 401, body: { message: 'Unauthorized' } };
  }

  protected rateLimited(): ApiResponse {
    return { status: 429, body: { status: 429, error: 'Too Many Requests', message: 'Rate limit exceeded' } };
  }

  protected serverError(status: number): ApiResponse {
    return failure(status, status === 503 ? 'Service Unavailable' : 'Internal Server Error', '/', 'An internal error occurred.');
  }

  protected notFound(): ApiResponse {
    return failure(404, 'Not Found', '/', 'No message available');
  }

  protected keptData(): KeptContainers {
    return { contacts: this.contacts, vouchers: this.vouchers };
  }

  protected clearData(): void {
    this.contacts = [];
    this.vouchers = [];
  }

  /** Page and size of a list request, or the API's 400. */
  private paging(request: ApiRequest): { page: number; size: number } | ApiResponse {
    const pageText = request.query.get('page') ?? '0';
    const sizeText = request.query.get('size') ?? String(DEFAULT_PAGE_SIZE);
    if (!/^\d+$/u.test(pageText) || !/^\d+$/u.test(sizeText)) return failure(400, 'Bad Request', request.path, 'Invalid paging parameters.');
    const size = Number(sizeText);
    if (size < 1 || size > MAX_PAGE_SIZE) return failure(400, 'Bad Request', request.path, `size must be between 1 and ${MAX_PAGE_SIZE}.`);
    return { page: Number(pageText), size };
  }

  private page(items: Record_[], page: number, size: number, sort: Array<Record_>): ApiResponse {
    const content = items.slice(page * size, page * size + size);
    const totalPages = Math.max(1, Math.ceil(items.length / size));
    return {
      status: 200,
      body: {
        content,
        first: page === 0,
        last: page >= totalPages - 1,
        totalPages,
        totalElements: items.length,
        numberOfElements: content.length,
        size,
        number: page,
        sort,
      },
    };
  }

  private listContacts(request: ApiRequest): ApiResponse {
    const paging = this.paging(request);
    if ('status' in paging) return paging;
    const email = request.query.get('email')?.toLowerCase();
    const name = request.query.get('name')?.toLowerCase();
    // Only a filtered list reads its contacts: the whole book is read at every caller lookup.
    const matching =
      email === undefined && name === undefined
        ? this.contacts
        : this.contacts.filter((contact) => {
            const text = JSON.stringify(contact).toLowerCase();
            return (email === undefined || text.includes(email)) && (name === undefined || text.includes(name));
          });
    return this.page(matching, paging.page, paging.size, [{ property: 'name', direction: 'ASC', ignoreCase: true, nullHandling: 'NATIVE', ascending: true }]);
  }

  private listVouchers(request: ApiRequest): ApiResponse {
    const types = request.query.get('voucherType');
    const statuses = request.query.get('voucherStatus');
    if (!types || !statuses) return failure(400, 'Bad Request', request.path, 'voucherType and voucherStatus are required.');
    const typeList = types.split(',');
    const statusList = statuses.split(',');
    if (!typeList.every((type) => VOUCHER_TYPES.has(type)) || !statusList.every((status) => VOUCHER_STATUSES.has(status))) {
      return failure(400, 'Bad Request', request.path, 'Unknown voucherType or voucherStatus.');
    }
    const paging = this.paging(request);
    if ('status' in paging) return paging;
    const archived = request.query.get('archived');
    const contactId = request.query.get('contactId');
    const sort = request.query.get('sort') ?? 'voucherDate,DESC';
    const [sortField, direction] = sort.split(',');
    const matching = this.vouchers
      .filter((voucher) => typeList.includes('any') || typeList.includes(String(voucher.voucherType)))
      .filter((voucher) => statusList.includes('any') || statusList.includes(String(voucher.voucherStatus)))
      .filter((voucher) => archived === null || String(voucher.archived ?? false) === archived)
      .filter((voucher) => contactId === null || voucher.contactId === contactId)
      .sort((a, b) => {
        const order = String(a[sortField ?? 'voucherDate'] ?? '').localeCompare(String(b[sortField ?? 'voucherDate'] ?? ''));
        return direction?.toUpperCase() === 'DESC' ? -order : order;
      });
    return this.page(matching, paging.page, paging.size, [{ property: sortField, direction: direction?.toUpperCase() ?? 'DESC' }]);
  }

  private createContact(request: ApiRequest): ApiResponse {
    const input = jsonBody(request);
    if (!input) return failure(406, 'Not Acceptable', request.path, 'Invalid JSON.');
    const details: Record_[] = [];
    if (input.version !== 0) details.push({ violation: 'NOTNULL', field: 'version', message: 'darf nicht null sein' });
    if (!isRecord(input.roles) || (!isRecord(input.roles.customer) && !isRecord(input.roles.vendor))) {
      details.push({ violation: 'NOTNULL', field: 'roles', message: 'darf nicht leer sein' });
    }
    const person = input.person;
    const company = input.company;
    if ((person === undefined) === (company === undefined)) {
      details.push({ violation: 'EXACTLY_ONE', field: 'person/company', message: 'Genau eines von person und company ist anzugeben.' });
    } else if (isRecord(person) && typeof person.lastName !== 'string') {
      details.push({ violation: 'NOTNULL', field: 'person.lastName', message: 'darf nicht leer sein' });
    } else if (isRecord(company) && typeof company.name !== 'string') {
      details.push({ violation: 'NOTNULL', field: 'company.name', message: 'darf nicht leer sein' });
    }
    if (details.length > 0) {
      return failure(400, 'Bad Request', request.path, 'Validation failed for request. Please see details list for specific causes.', details);
    }
    const id = randomUUID();
    const now = new Date().toISOString();
    this.contacts.push({ id, organizationId: 'org-double', archived: false, ...input, version: 1 });
    return { status: 200, body: { id, resourceUri: `https://api.lexware.io/v1/contacts/${id}`, createdDate: now, updatedDate: now, version: 1 } };
  }

  protected api(request: ApiRequest): ApiResponse | undefined {
    const { method, path } = request;
    if (method === 'GET' && path === '/v1/profile') {
      return {
        status: 200,
        body: {
          organizationId: 'org-double',
          companyName: 'Muster GmbH',
          created: { userId: 'user-double', userName: 'Erika Muster', userEmail: 'erika@muster.example', date: '2023-01-02T10:00:00.000+01:00' },
          connectionId: 'connection-double',
          features: ['cashbox'],
          businessFeatures: [],
          subscriptionStatus: 'active',
          taxType: 'net',
          smallBusiness: false,
        },
      };
    }
    if (method === 'GET' && path === '/v1/contacts') return this.listContacts(request);
    if (method === 'POST' && path === '/v1/contacts') return this.createContact(request);
    if (method === 'GET' && path === '/v1/voucherlist') return this.listVouchers(request);
    return undefined;
  }

  protected seed(action: string, method: string, body: () => Record<string, unknown>): ApiResponse | undefined {
    if (action !== 'contacts' && action !== 'vouchers') return undefined;
    const store = action === 'contacts' ? this.contacts : this.vouchers;
    if (method === 'GET') return { status: 200, body: { [action]: store } };
    if (method !== 'POST') return undefined;
    const input = body();
    if (action === 'contacts' && typeof input.count === 'number') {
      for (let i = 0; i < input.count; i += 1) {
        const n = this.contacts.length + 1;
        this.contacts.push({
          id: numberedContactId(n),
          organizationId: 'org-double',
          version: 1,
          roles: { customer: { number: 10_000 + n } },
          person: { salutation: '', firstName: 'Kontakt', lastName: String(n) },
          phoneNumbers: { business: [`+49 30 ${String(1_000_000 + n)}`] },
          archived: false,
        });
      }
      return { status: 201, body: { count: this.contacts.length } };
    }
    const items = input[action];
    if (!Array.isArray(items) || !items.every(isRecord)) throw new RequestError(400, 'INVALID_REQUEST');
    if (action === 'contacts' && items.some((item) => (item.person === undefined) === (item.company === undefined))) {
      throw new RequestError(400, 'INVALID_REQUEST');
    }
    for (const item of items) store.push({ id: randomUUID(), ...item });
    return { status: 201, body: { count: store.length } };
  }
}
