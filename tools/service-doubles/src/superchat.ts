import { randomUUID } from 'node:crypto';
import { RequestError } from './server';
import { BusinessApiDouble, digitsOf, jsonBody, type ApiRequest, type ApiResponse } from './business-server';
import type { KeptContainers } from './persistence';

// Superchat's public API (api.superchat.com/v1.0) as the catalog uses it: custom attributes, the
// contact search {query: {value: [{field: "phone" | "mail" | "instagram", operator: "=", value}]}}, the
// contact list paged by cursor ("after", with pagination.next_url), and contact creation with the keys
// its schema requires (first_name, last_name, gender, handles). The API key goes in X-API-KEY.
// Control (besides the shared actions): POST/GET contacts {contacts: [...]} or {count} for numbered ones;
// POST/GET attributes {attributes: [...]}. Superchat contacts have no company: a seeded contact's
// custom_attributes [{id, name, value}] carry it, and an attribute the workspace lacks is defined with it.
export const SUPERCHAT_PORT = 3114;
export const SUPERCHAT_DEFAULT_KEY = 'superchat-double-api-key-000000001';
const ORIGIN = 'https://api.superchat.com';
const MAX_LIMIT = 100;
const HANDLE_TYPES = new Set(['phone', 'mail', 'instagram', 'facebook', 'telegram']);
const GENDERS = new Set(['male', 'female', 'diverse']);

type Contact = Record<string, unknown> & { id: string; handles: Array<{ id: string; type: string; value: string }> };

function failure(status: number, message: string, errors?: unknown[]): ApiResponse {
  return { status, body: errors ? { message, errors } : { message } };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export class SuperchatDouble extends BusinessApiDouble {
  readonly name = 'superchat';
  readonly apiHost = 'api.superchat.com';
  readonly port = SUPERCHAT_PORT;
  readonly defaultCredential = SUPERCHAT_DEFAULT_KEY;

  private contacts: Contact[] = [];
  private attributes: Record<string, unknown>[] = [];

  protected credentialOf(request: ApiRequest): string | undefined {
    const key = request.headers['x-api-key'];
    return typeof key === 'string' ? key : undefined;
  }

  protected unauthorized(): ApiResponse {
    return failure(401, 'Unauthorized: missing or invalid API key');
  }

  protected rateLimited(): ApiResponse {
    return failure(429, 'Too many requests');
  }

  protected serverError(status: number): ApiResponse {
    return failure(status, 'Internal server error');
  }

  protected notFound(): ApiResponse {
    return failure(404, 'Not found');
  }

  protected keptData(): KeptContainers {
    return { contacts: this.contacts, attributes: this.attributes };
  }

  protected clearData(): void {
    this.contacts = [];
    this.attributes = [
      { id: 'ca_customer_number', url: `${ORIGIN}/v1.0/custom-attributes/ca_customer_number`, name: 'Kundennummer', type: 'text', options: [] },
    ];
  }

  private limit(request: ApiRequest, fallback: number): number | ApiResponse {
    const text = request.query.get('limit') ?? String(fallback);
    const limit = Number(text);
    if (!/^\d+$/u.test(text) || limit < 1 || limit > MAX_LIMIT) return failure(400, `limit must be between 1 and ${MAX_LIMIT}`);
    return limit;
  }

  private listAttributes(request: ApiRequest): ApiResponse {
    const limit = this.limit(request, 50);
    if (typeof limit !== 'number') return limit;
    return {
      status: 200,
      body: { results: this.attributes.slice(0, limit), pagination: { next_cursor: null, previous_cursor: null, next_url: null, previous_url: null } },
    };
  }

  private listContacts(request: ApiRequest): ApiResponse {
    const limit = this.limit(request, 50);
    if (typeof limit !== 'number') return limit;
    const after = request.query.get('after');
    let start = 0;
    if (after !== null) {
      start = this.contacts.findIndex((contact) => contact.id === after) + 1;
      if (start === 0) return failure(400, 'Invalid cursor');
    }
    const page = this.contacts.slice(start, start + limit);
    const last = page[page.length - 1];
    const more = start + limit < this.contacts.length && last !== undefined;
    const first = page[0];
    return {
      status: 200,
      body: {
        results: page,
        pagination: {
          next_cursor: more ? last.id : null,
          previous_cursor: start > 0 && first ? first.id : null,
          next_url: more ? `${ORIGIN}/v1.0/contacts?limit=${limit}&after=${encodeURIComponent(last.id)}` : null,
          previous_url: null,
        },
      },
    };
  }

  private search(request: ApiRequest): ApiResponse {
    const limit = this.limit(request, 10);
    if (typeof limit !== 'number') return limit;
    const input = jsonBody(request);
    const query = input?.query;
    const expressions = isRecord(query) ? query.value : undefined;
    if (!Array.isArray(expressions) || expressions.length === 0) return failure(400, 'query.value must be a non-empty list');
    for (const expression of expressions) {
      if (!isRecord(expression) || !['phone', 'mail', 'instagram'].includes(String(expression.field)) || expression.operator !== '=' ||
          typeof expression.value !== 'string') {
        return failure(400, 'Invalid search expression', [{ field: 'query.value' }]);
      }
    }
    const hits = this.contacts.filter((contact) =>
      (expressions as Array<{ field: string; value: string }>).every((expression) =>
        contact.handles.some((handle) => {
          if (handle.type !== expression.field) return false;
          if (handle.type === 'phone') return digitsOf(handle.value) === digitsOf(expression.value);
          return handle.value.toLowerCase() === expression.value.toLowerCase();
        }),
      ),
    );
    return { status: 200, body: { results: hits.slice(0, limit) } };
  }

  private contact(input: Record<string, unknown>, id = `ct_${randomUUID().replace(/-/gu, '').slice(0, 20)}`): Contact {
    const now = new Date().toISOString();
    const handles = Array.isArray(input.handles) ? input.handles : [];
    return {
      id,
      url: `${ORIGIN}/v1.0/contacts/${id}`,
      first_name: null,
      last_name: null,
      gender: null,
      custom_attributes: [],
      created_at: now,
      updated_at: now,
      ...input,
      handles: handles.map((handle) => ({ id: `ch_${randomUUID().replace(/-/gu, '').slice(0, 20)}`, ...(handle as { type: string; value: string }) })),
    };
  }

  private create(request: ApiRequest): ApiResponse {
    const input = jsonBody(request);
    if (!input) return failure(400, 'Invalid JSON body');
    const errors: unknown[] = [];
    for (const key of ['first_name', 'last_name', 'gender', 'handles']) {
      if (!(key in input)) errors.push({ field: key, message: 'is required' });
    }
    for (const key of Object.keys(input)) {
      if (!['first_name', 'last_name', 'gender', 'handles', 'custom_attributes'].includes(key)) errors.push({ field: key, message: 'is not allowed' });
    }
    for (const key of ['first_name', 'last_name']) {
      if (key in input && input[key] !== null && typeof input[key] !== 'string') errors.push({ field: key, message: 'must be a string or null' });
    }
    if ('gender' in input && input.gender !== null && !GENDERS.has(String(input.gender))) errors.push({ field: 'gender', message: 'is invalid' });
    const handles = input.handles;
    if ('handles' in input && (!Array.isArray(handles) || !handles.every((handle) =>
      isRecord(handle) && HANDLE_TYPES.has(String(handle.type)) && typeof handle.value === 'string' && Object.keys(handle).length === 2))) {
      errors.push({ field: 'handles', message: 'must be a list of {type, value}' });
    }
    if (errors.length > 0) return failure(422, 'Validation failed', errors);
    const contact = this.contact(input);
    this.contacts.push(contact);
    return { status: 201, body: contact };
  }

  protected api(request: ApiRequest): ApiResponse | undefined {
    const { method, path } = request;
    if (method === 'GET' && path === '/v1.0/custom-attributes') return this.listAttributes(request);
    if (method === 'POST' && path === '/v1.0/contacts/search') return this.search(request);
    if (method === 'GET' && path === '/v1.0/contacts') return this.listContacts(request);
    if (method === 'POST' && path === '/v1.0/contacts') return this.create(request);
    return undefined;
  }

  // A contact's value of a custom attribute as the API answers it; a text attribute the workspace lacks is defined.
  private attributeValue(value: Record<string, unknown> & { id: string; name: string }): Record<string, unknown> {
    const url = `${ORIGIN}/v1.0/custom-attributes/${encodeURIComponent(value.id)}`;
    let defined = this.attributes.find((attribute) => attribute.id === value.id);
    if (defined === undefined) {
      defined = { id: value.id, url, name: value.name, type: 'text', options: [] };
      this.attributes.push(defined);
    }
    return { type: defined.type, url, ...value };
  }

  protected seed(action: string, method: string, body: () => Record<string, unknown>): ApiResponse | undefined {
    if (action === 'attributes') {
      if (method === 'GET') return { status: 200, body: { attributes: this.attributes } };
      if (method !== 'POST') return undefined;
      const items = body().attributes;
      if (!Array.isArray(items) || !items.every(isRecord)) throw new RequestError(400, 'INVALID_REQUEST');
      this.attributes = items;
      return { status: 204 };
    }
    if (action !== 'contacts') return undefined;
    if (method === 'GET') return { status: 200, body: { contacts: this.contacts } };
    if (method !== 'POST') return undefined;
    const input = body();
    if (typeof input.count === 'number') {
      for (let i = 0; i < input.count; i += 1) {
        const n = this.contacts.length + 1;
        this.contacts.push(this.contact({ first_name: 'Kontakt', last_name: String(n), handles: [{ type: 'phone', value: `+49301${String(n).padStart(6, '0')}` }] },
          `ct_${String(n).padStart(8, '0')}`));
      }
      return { status: 201, body: { count: this.contacts.length } };
    }
    const items = input.contacts;
    if (!Array.isArray(items) || !items.every(isRecord)) throw new RequestError(400, 'INVALID_REQUEST');
    for (const item of items) {
      const values = item.custom_attributes === undefined ? [] : item.custom_attributes;
      if (!Array.isArray(values) || !values.every((value) => isRecord(value) && typeof value.id === 'string' && typeof value.name === 'string')) {
        throw new RequestError(400, 'INVALID_REQUEST');
      }
      const custom = (values as Array<Record<string, unknown> & { id: string; name: string }>).map((value) => this.attributeValue(value));
      this.contacts.push(this.contact({ ...item, custom_attributes: custom }, typeof item.id === 'string' ? item.id : undefined));
    }
    return { status: 201, body: { count: this.contacts.length } };
  }
}
