import { randomUUID } from 'node:crypto';
import { RequestError } from './server';
import { BusinessApiDouble, bearerToken, digitsOf, jsonBody, type ApiRequest, type ApiResponse } from './business-server';
import type { KeptContainers } from './persistence';

// HubSpot's CRM API (api.hubapi.com, date-versioned paths "2026-03") as the catalog uses it: property
// lists, the search of contacts, companies and engagements (filterGroups with EQ, NEQ, CONTAINS_TOKEN with
// "*" wildcards, HAS_PROPERTY, NOT_HAS_PROPERTY and IN; "associations.contact" and "associations.company"
// filters), contact creation and the account details. OAuth access tokens as bearer tokens.
// Control (besides the shared actions): POST/GET contacts {contacts: [{id?, properties, companyId?}]},
// POST/GET companies {companies: [{id?, properties}]}, POST properties {objectType: "contacts" |
// "companies", properties: [...]}, POST/GET activities {activities: [{kind: "notes" | "calls" | "emails" |
// "meetings", contactId, properties}]}, POST search-window {perSecond: n | null}: from then on (until a
// reset) at most n searches of the account in any rolling second, HubSpot's documented limit being 5, and
// its 429 without Retry-After beyond that; every search sent counts, a refused one too.
export const HUBSPOT_PORT = 3111;
export const HUBSPOT_DEFAULT_TOKEN = 'hubspot-double-access-token-0001';

const OBJECT_TYPES = ['contacts', 'companies', 'notes', 'calls', 'emails', 'meetings'] as const;
type ObjectType = (typeof OBJECT_TYPES)[number];
const ENGAGEMENTS: readonly ObjectType[] = ['notes', 'calls', 'emails', 'meetings'];
const PHONE_PROPERTIES = new Set(['phone', 'mobilephone', 'hs_whatsapp_phone_number']);
const MAX_SEARCH_LIMIT = 200;

interface CrmObject {
  id: string;
  properties: Record<string, string | null>;
  createdAt: string;
  updatedAt: string;
  contactIds: string[];
  companyIds: string[];
}

interface Property {
  name: string;
  label: string;
  type: string;
  fieldType: string;
  groupName: string;
  [extra: string]: unknown;
}

const DEFAULT_PROPERTIES: Record<'contacts' | 'companies', Property[]> = {
  contacts: [
    { name: 'firstname', label: 'Vorname', type: 'string', fieldType: 'text', groupName: 'contactinformation' },
    { name: 'lastname', label: 'Nachname', type: 'string', fieldType: 'text', groupName: 'contactinformation' },
    { name: 'email', label: 'E-Mail', type: 'string', fieldType: 'text', groupName: 'contactinformation' },
    { name: 'phone', label: 'Telefonnummer', type: 'string', fieldType: 'phonenumber', groupName: 'contactinformation' },
    { name: 'mobilephone', label: 'Mobiltelefonnummer', type: 'string', fieldType: 'phonenumber', groupName: 'contactinformation' },
    { name: 'company', label: 'Unternehmensname', type: 'string', fieldType: 'text', groupName: 'contactinformation' },
    { name: 'jobtitle', label: 'Berufsbezeichnung', type: 'string', fieldType: 'text', groupName: 'contactinformation' },
    { name: 'lifecyclestage', label: 'Lifecycle-Phase', type: 'enumeration', fieldType: 'radio', groupName: 'contactinformation' },
  ],
  companies: [
    { name: 'name', label: 'Name', type: 'string', fieldType: 'text', groupName: 'companyinformation' },
    { name: 'domain', label: 'Domain', type: 'string', fieldType: 'text', groupName: 'companyinformation' },
    { name: 'phone', label: 'Telefonnummer', type: 'string', fieldType: 'phonenumber', groupName: 'companyinformation' },
    { name: 'city', label: 'Stadt', type: 'string', fieldType: 'text', groupName: 'companyinformation' },
  ],
};

const DEFAULT_SEARCH_PROPERTIES: Record<ObjectType, string[]> = {
  contacts: ['firstname', 'lastname', 'email'],
  companies: ['name', 'domain'],
  notes: ['hs_note_body', 'hs_timestamp'],
  calls: ['hs_call_title', 'hs_timestamp'],
  emails: ['hs_email_subject', 'hs_timestamp'],
  meetings: ['hs_meeting_title', 'hs_timestamp'],
};

function error(status: number, category: string, message: string, extra: Record<string, unknown> = {}): ApiResponse {
  return { status, body: { status: 'error', message, correlationId: randomUUID(), category, ...extra } };
}

function validation(message: string): never {
  throw new HubSpotRefusal(error(400, 'VALIDATION_ERROR', message));
}

class HubSpotRefusal extends Error {
  constructor(readonly response: ApiResponse) {
    super(response.status.toString());
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function wildcard(pattern: string): RegExp {
  const escaped = pattern.split('*').map((part) => part.replace(/[.*+?^${}()|[\]\\]/gu, '\\$&'));
  return new RegExp(`^${escaped.join('.*')}$`, 'iu');
}

export class HubSpotDouble extends BusinessApiDouble {
  readonly name = 'hubspot';
  readonly apiHost = 'api.hubapi.com';
  readonly port = HUBSPOT_PORT;
  readonly defaultCredential = HUBSPOT_DEFAULT_TOKEN;

  private objects: Record<ObjectType, CrmObject[]> = { contacts: [], companies: [], notes: [], calls: [], emails: [], meetings: [] };
  private properties: Record<'contacts' | 'companies', Property[]> = structuredClone(DEFAULT_PROPERTIES);
  private nextId = 1001;
  private searchesPerSecond: number | null = null;
  private searchTimes: number[] = [];

  protected credentialOf(request: ApiRequest): string | undefined {
    return bearerToken(request);
  }

  protected unauthorized(): ApiResponse {
    return error(401, 'INVALID_AUTHENTICATION',
      'Authentication credentials not found. This API supports OAuth 2.0 authentication and you can find more details at https://developers.hubspot.com/docs/methods/auth/oauth-overview');
  }

  protected rateLimited(): ApiResponse {
    return { status: 429, body: { status: 'error', message: 'You have reached your secondly limit.', errorType: 'RATE_LIMIT', correlationId: randomUUID(), policyName: 'SECONDLY' } };
  }

  protected serverError(status: number): ApiResponse {
    return error(status, 'INTERNAL_ERROR', 'internal error');
  }

  protected notFound(): ApiResponse {
    return error(404, 'OBJECT_NOT_FOUND', 'Unable to route request');
  }

  protected keptData(): KeptContainers {
    return { objects: this.objects, properties: this.properties };
  }

  // Ids go on from the highest one kept.
  restored(): void {
    const ids = Object.values(this.objects).flatMap((objects) => objects.map((object) => Number(object.id))).filter(Number.isSafeInteger);
    this.nextId = Math.max(1001, ...ids.map((id) => id + 1));
  }

  protected clearData(): void {
    this.objects = { contacts: [], companies: [], notes: [], calls: [], emails: [], meetings: [] };
    this.properties = structuredClone(DEFAULT_PROPERTIES);
    this.nextId = 1001;
    this.searchesPerSecond = null;
    this.searchTimes = [];
  }

  // Whether a search arriving now is one too many for the rolling second before it.
  private beyondSearchWindow(): boolean {
    if (this.searchesPerSecond === null) return false;
    const now = performance.now();
    this.searchTimes = this.searchTimes.filter((at) => now - at < 1_000);
    this.searchTimes.push(now);
    return this.searchTimes.length > this.searchesPerSecond;
  }

  private create(type: ObjectType, input: Record<string, unknown>): CrmObject {
    const properties: Record<string, string | null> = {};
    if (input.properties !== undefined) {
      if (!isRecord(input.properties)) throw new RequestError(400, 'INVALID_REQUEST');
      for (const [key, value] of Object.entries(input.properties)) {
        if (value !== null && typeof value !== 'string') throw new RequestError(400, 'INVALID_REQUEST');
        properties[key] = value;
      }
    }
    const id = typeof input.id === 'string' ? input.id : String(this.nextId++);
    const now = new Date().toISOString();
    const object: CrmObject = {
      id,
      properties: { ...properties, hs_object_id: id, createdate: now, lastmodifieddate: now },
      createdAt: now,
      updatedAt: now,
      contactIds: typeof input.contactId === 'string' ? [input.contactId] : [],
      companyIds: typeof input.companyId === 'string' ? [input.companyId] : [],
    };
    this.objects[type].push(object);
    return object;
  }

  private view(type: ObjectType, object: CrmObject, names: string[] | undefined): Record<string, unknown> {
    const wanted = names ?? DEFAULT_SEARCH_PROPERTIES[type];
    const properties: Record<string, string | null> = {
      hs_object_id: object.id,
      createdate: object.properties.createdate ?? null,
      lastmodifieddate: object.properties.lastmodifieddate ?? null,
    };
    for (const name of wanted) properties[name] = object.properties[name] ?? null;
    return { id: object.id, properties, createdAt: object.createdAt, updatedAt: object.updatedAt, archived: false };
  }

  // HubSpot finds a phone number by its digits, however it was written ("+49 30 1234567" for "301234567").
  private queryMatches(name: string, value: string | null, query: string): boolean {
    if (value === null) return false;
    if (value.toLowerCase().includes(query)) return true;
    const digits = digitsOf(query);
    return PHONE_PROPERTIES.has(name) && digits.length >= 5 && digits.length === query.replace(/[\s()+-]/gu, '').length && digitsOf(value).includes(digits);
  }

  private matches(object: CrmObject, filter: Record<string, unknown>): boolean {
    const name = filter.propertyName;
    const operator = filter.operator;
    if (typeof name !== 'string' || typeof operator !== 'string') validation('Each filter needs a propertyName and an operator.');
    if (name === 'associations.contact' || name === 'associations.company') {
      // Associations go both ways: a contact seeded with its company is that company's contact too.
      const ids =
        name === 'associations.contact'
          ? [...object.contactIds, ...this.objects.contacts.filter((contact) => contact.companyIds.includes(object.id)).map((contact) => contact.id)]
          : object.companyIds;
      if (operator !== 'EQ' || typeof filter.value !== 'string') validation(`Only EQ is supported on ${name}.`);
      return ids.includes(filter.value);
    }
    const actual = object.properties[name] ?? null;
    const phone = PHONE_PROPERTIES.has(name);
    const equal = (expected: string) =>
      actual !== null && (actual.toLowerCase() === expected.toLowerCase() || (phone && digitsOf(actual) !== '' && digitsOf(actual) === digitsOf(expected)));
    switch (operator) {
      case 'HAS_PROPERTY':
        return actual !== null && actual !== '';
      case 'NOT_HAS_PROPERTY':
        return actual === null || actual === '';
      case 'EQ':
      case 'NEQ': {
        if (typeof filter.value !== 'string') validation(`${operator} needs a value.`);
        return operator === 'EQ' ? equal(filter.value) : !equal(filter.value);
      }
      case 'IN': {
        const values = filter.values;
        if (!Array.isArray(values) || values.some((value) => typeof value !== 'string')) validation('IN needs values.');
        return (values as string[]).some(equal);
      }
      case 'CONTAINS_TOKEN':
      case 'NOT_CONTAINS_TOKEN': {
        if (typeof filter.value !== 'string') validation(`${operator} needs a value.`);
        const pattern = wildcard(filter.value);
        const tokens = actual === null ? [] : [actual, ...actual.split(/[\s,;]+/u), ...(phone ? [digitsOf(actual)] : [])];
        const found = tokens.some((token) => pattern.test(token));
        return operator === 'CONTAINS_TOKEN' ? found : !found;
      }
      default:
        return validation(`Unsupported operator ${operator}.`);
    }
  }

  private search(type: ObjectType, request: ApiRequest): ApiResponse {
    const input = jsonBody(request);
    if (!input) validation('Invalid input JSON on line 1.');
    const limit = input.limit ?? 10;
    if (typeof limit !== 'number' || !Number.isInteger(limit) || limit < 1 || limit > MAX_SEARCH_LIMIT) validation('limit must be 1 to 200.');
    const after = input.after === undefined ? 0 : Number(input.after);
    if (!Number.isInteger(after) || after < 0) validation('after must be a whole number.');
    const groups = input.filterGroups ?? [];
    if (!Array.isArray(groups) || groups.length > 5) validation('At most 5 filterGroups.');
    let filterCount = 0;
    for (const group of groups) {
      if (!isRecord(group) || !Array.isArray(group.filters) || group.filters.length > 6) validation('Each filterGroup holds at most 6 filters.');
      filterCount += group.filters.length;
    }
    if (filterCount > 18) validation('At most 18 filters.');
    const names = input.properties;
    if (names !== undefined && (!Array.isArray(names) || names.some((name) => typeof name !== 'string'))) validation('properties must be strings.');
    const query = typeof input.query === 'string' ? input.query.toLowerCase() : undefined;

    const hits = this.objects[type].filter((object) => {
      const inGroups =
        groups.length === 0 ||
        (groups as Array<{ filters: Record<string, unknown>[] }>).some((group) => group.filters.every((filter) => this.matches(object, filter)));
      const inQuery = query === undefined || Object.entries(object.properties).some(([name, value]) => this.queryMatches(name, value, query));
      return inGroups && inQuery;
    });
    const page = hits.slice(after, after + limit);
    const body: Record<string, unknown> = { total: hits.length, results: page.map((object) => this.view(type, object, names as string[] | undefined)) };
    if (after + limit < hits.length) body.paging = { next: { after: String(after + limit) } };
    return { status: 200, body };
  }

  private createContact(request: ApiRequest): ApiResponse {
    const input = jsonBody(request);
    if (!input || !isRecord(input.properties)) validation('Invalid input JSON: properties is required.');
    for (const key of Object.keys(input)) if (key !== 'properties' && key !== 'associations') validation(`Unrecognized field "${key}".`);
    const email = input.properties.email;
    if (typeof email === 'string' && this.objects.contacts.some((contact) => contact.properties.email?.toLowerCase() === email.toLowerCase())) {
      const existing = this.objects.contacts.find((contact) => contact.properties.email?.toLowerCase() === email.toLowerCase());
      return error(409, 'CONFLICT', `Contact already exists. Existing ID: ${existing?.id ?? ''}`);
    }
    for (const [key, value] of Object.entries(input.properties)) {
      if (typeof value !== 'string') validation(`Property values were not valid: ${key}`);
    }
    const contact = this.create('contacts', { properties: input.properties });
    return { status: 201, body: { ...this.view('contacts', contact, Object.keys(input.properties as object)), properties: contact.properties } };
  }

  protected api(request: ApiRequest): ApiResponse | undefined {
    try {
      const { method, path } = request;
      const properties = /^\/crm\/properties\/2026-03\/([^/]+)$/u.exec(path);
      if (method === 'GET' && properties) {
        const type = properties[1] === '0-1' || properties[1] === 'contacts' ? 'contacts' : properties[1] === '0-2' || properties[1] === 'companies' ? 'companies' : undefined;
        if (!type) return error(400, 'VALIDATION_ERROR', `Unable to infer object type from: ${properties[1] ?? ''}`);
        return { status: 200, body: { results: this.properties[type] } };
      }
      const search = /^\/crm\/objects\/2026-03\/([a-z]+)\/search$/u.exec(path);
      if (method === 'POST' && search && (OBJECT_TYPES as readonly string[]).includes(search[1] ?? '')) {
        if (this.beyondSearchWindow()) return this.rateLimited();
        return this.search(search[1] as ObjectType, request);
      }
      if (method === 'POST' && path === '/crm/objects/2026-03/contacts') return this.createContact(request);
      if (method === 'GET' && path === '/account-info/2026-03/details') {
        return {
          status: 200,
          body: {
            portalId: 4711,
            accountType: 'STANDARD',
            timeZone: 'Europe/Berlin',
            companyCurrency: 'EUR',
            additionalCurrencies: [],
            utcOffset: '+01:00',
            utcOffsetMilliseconds: 3_600_000,
            uiDomain: 'app-eu1.hubspot.com',
            dataHostingLocation: 'eu1',
          },
        };
      }
      return undefined;
    } catch (refusal) {
      if (refusal instanceof HubSpotRefusal) return refusal.response;
      throw refusal;
    }
  }

  protected seed(action: string, method: string, body: () => Record<string, unknown>): ApiResponse | undefined {
    const list = (key: string): Record<string, unknown>[] => {
      const items = body()[key];
      if (!Array.isArray(items) || !items.every(isRecord)) throw new RequestError(400, 'INVALID_REQUEST');
      return items;
    };
    switch (`${method} ${action}`) {
      case 'POST contacts':
        return { status: 201, body: { contacts: list('contacts').map((item) => this.create('contacts', item)) } };
      case 'GET contacts':
        return { status: 200, body: { contacts: this.objects.contacts } };
      case 'POST companies':
        return { status: 201, body: { companies: list('companies').map((item) => this.create('companies', item)) } };
      case 'GET companies':
        return { status: 200, body: { companies: this.objects.companies } };
      case 'POST properties': {
        const input = body();
        if (input.objectType !== 'contacts' && input.objectType !== 'companies') throw new RequestError(400, 'INVALID_REQUEST');
        this.properties[input.objectType] = list('properties') as Property[];
        return { status: 204 };
      }
      case 'POST activities': {
        const created = list('activities').map((item) => {
          const kind = item.kind;
          if (typeof kind !== 'string' || !ENGAGEMENTS.includes(kind as ObjectType) || typeof item.contactId !== 'string') {
            throw new RequestError(400, 'INVALID_REQUEST');
          }
          return this.create(kind as ObjectType, item);
        });
        return { status: 201, body: { activities: created } };
      }
      case 'POST search-window': {
        const perSecond = body().perSecond ?? null;
        if (perSecond !== null && !(typeof perSecond === 'number' && Number.isInteger(perSecond) && perSecond >= 1)) throw new RequestError(400, 'INVALID_REQUEST');
        this.searchesPerSecond = perSecond as number | null;
        this.searchTimes = [];
        return { status: 204 };
      }
      case 'GET activities':
        return { status: 200, body: { activities: ENGAGEMENTS.flatMap((kind) => this.objects[kind].map((object) => ({ kind, ...object }))) } };
      default:
        return undefined;
    }
  }
}
