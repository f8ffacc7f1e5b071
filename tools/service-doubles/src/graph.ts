import { randomUUID } from 'node:crypto';
import { RequestError } from './server';
import { BusinessApiDouble, bearerToken, jsonBody, type ApiRequest, type ApiResponse } from './business-server';
import type { KeptContainers } from './persistence';

// Microsoft Graph's Outlook contacts (graph.microsoft.com/v1.0/me/contacts) as the catalog uses them:
// listing with $select, $top (1 to 1,000, default 10) and $skip, paged by "@odata.nextLink" (an absolute
// URL repeating the request's query with the next $skip), and creation. Errors are Graph's
// {error: {code, message, innerError}}. OAuth access tokens as bearer tokens.
// Control (besides the shared actions): POST/GET contacts {contacts: [{...contact fields}]}; POST
// contacts {count, firstPhone?} makes that many numbered contacts.
export const GRAPH_PORT = 3112;
export const GRAPH_DEFAULT_TOKEN = 'graph-double-access-token-0001';
const ORIGIN = 'https://graph.microsoft.com';
const MAX_TOP = 1000;

const CONTACT_FIELDS = new Set([
  'id', 'createdDateTime', 'lastModifiedDateTime', 'changeKey', 'categories', 'parentFolderId', 'birthday', 'fileAs',
  'displayName', 'givenName', 'initials', 'middleName', 'nickName', 'surname', 'title', 'generation', 'imAddresses',
  'jobTitle', 'companyName', 'department', 'officeLocation', 'profession', 'businessHomePage', 'assistantName',
  'manager', 'homePhones', 'mobilePhone', 'businessPhones', 'spouseName', 'personalNotes', 'children',
  'emailAddresses', 'homeAddress', 'businessAddress', 'otherAddress',
]);

type Contact = Record<string, unknown> & { id: string };

function graphError(status: number, code: string, message: string): ApiResponse {
  const date = new Date().toISOString().replace(/\.\d{3}Z$/u, '');
  return { status, body: { error: { code, message, innerError: { date, 'request-id': randomUUID(), 'client-request-id': randomUUID() } } } };
}

function fullContact(input: Record<string, unknown>, id: string): Contact {
  const now = new Date().toISOString();
  return {
    '@odata.etag': `W/"${Buffer.from(id).toString('base64')}"`,
    id,
    createdDateTime: now,
    lastModifiedDateTime: now,
    changeKey: Buffer.from(now).toString('base64'),
    categories: [],
    parentFolderId: 'AAMkAGI2THVSAAA=',
    displayName: [input.givenName, input.surname].filter((part) => typeof part === 'string').join(' '),
    givenName: null,
    surname: null,
    jobTitle: null,
    companyName: null,
    department: null,
    personalNotes: '',
    mobilePhone: null,
    businessPhones: [],
    homePhones: [],
    emailAddresses: [],
    businessAddress: {},
    ...input,
  };
}

export class GraphDouble extends BusinessApiDouble {
  readonly name = 'graph';
  readonly apiHost = 'graph.microsoft.com';
  readonly port = GRAPH_PORT;
  readonly defaultCredential = GRAPH_DEFAULT_TOKEN;

  private contacts: Contact[] = [];

  protected credentialOf(request: ApiRequest): string | undefined {
    return bearerToken(request);
  }

  protected unauthorized(): ApiResponse {
    return graphError(401, 'InvalidAuthenticationToken', 'Access token validation failure. Invalid audience.');
  }

  protected rateLimited(): ApiResponse {
    return graphError(429, 'TooManyRequests', 'Too many requests.');
  }

  protected serverError(status: number): ApiResponse {
    return graphError(status, status === 503 ? 'serviceNotAvailable' : 'generalException', 'The service is temporarily unavailable.');
  }

  protected notFound(): ApiResponse {
    return graphError(404, 'ResourceNotFound', 'Resource not found for the segment.');
  }

  protected keptData(): KeptContainers {
    return { contacts: this.contacts };
  }

  protected clearData(): void {
    this.contacts = [];
  }

  private list(request: ApiRequest): ApiResponse {
    const select = request.query.get('$select');
    const fields = select === null ? undefined : select.split(',');
    for (const field of fields ?? []) {
      if (!CONTACT_FIELDS.has(field)) return graphError(400, 'RequestBroker--ParseUri', `Could not find a property named '${field}' on type 'microsoft.graph.contact'.`);
    }
    const topText = request.query.get('$top') ?? '10';
    const skipText = request.query.get('$skip') ?? '0';
    const top = Number(topText);
    const skip = Number(skipText);
    if (!/^\d+$/u.test(topText) || top < 1 || top > MAX_TOP) return graphError(400, 'BadRequest', `Invalid value '${topText}' for $top query option found.`);
    if (!/^\d+$/u.test(skipText)) return graphError(400, 'BadRequest', `Invalid value '${skipText}' for $skip query option found.`);
    const page = this.contacts.slice(skip, skip + top).map((contact) => {
      if (!fields) return contact;
      const picked: Record<string, unknown> = { '@odata.etag': contact['@odata.etag'], id: contact.id };
      for (const field of fields) picked[field] = contact[field] ?? null;
      return picked;
    });
    const context = `${ORIGIN}/v1.0/$metadata#users('me')/contacts${fields ? `(${fields.join(',')})` : ''}`;
    const body: Record<string, unknown> = { '@odata.context': context, value: page };
    if (skip + top < this.contacts.length) {
      // The request's own query with the next $skip, as Graph writes it.
      const pairs = request.target.slice(request.target.indexOf('?') + 1).split('&').filter((pair) => pair !== '' && !pair.startsWith('$skip='));
      body['@odata.nextLink'] = `${ORIGIN}${request.path}?${[...pairs, `$skip=${skip + top}`].join('&')}`;
    }
    return { status: 200, body };
  }

  private create(request: ApiRequest): ApiResponse {
    if (!String(request.headers['content-type'] ?? '').startsWith('application/json')) {
      return graphError(415, 'UnsupportedMediaType', 'A supported MIME type could not be found that matches the content type of the response.');
    }
    const input = jsonBody(request);
    if (!input) return graphError(400, 'BadRequest', 'Empty Payload. JSON content expected.');
    for (const key of Object.keys(input)) {
      if (!CONTACT_FIELDS.has(key) || key === 'id') {
        return graphError(400, 'RequestBroker--ParseUri', `The property '${key}' does not exist on type 'microsoft.graph.contact'.`);
      }
    }
    const contact = fullContact(input, `AAMkAGI2${randomUUID().replace(/-/gu, '')}`);
    this.contacts.push(contact);
    return { status: 201, body: { '@odata.context': `${ORIGIN}/v1.0/$metadata#users('me')/contacts/$entity`, ...contact } };
  }

  protected api(request: ApiRequest): ApiResponse | undefined {
    if (request.path !== '/v1.0/me/contacts') return undefined;
    if (request.method === 'GET') return this.list(request);
    if (request.method === 'POST') return this.create(request);
    return graphError(405, 'BadRequest', 'Unsupported method.');
  }

  protected seed(action: string, method: string, body: () => Record<string, unknown>): ApiResponse | undefined {
    if (action !== 'contacts') return undefined;
    if (method === 'GET') return { status: 200, body: { contacts: this.contacts } };
    if (method !== 'POST') return undefined;
    const input = body();
    if (typeof input.count === 'number') {
      const first = typeof input.firstPhone === 'number' ? input.firstPhone : 301_000_000;
      for (let i = 0; i < input.count; i += 1) {
        const n = this.contacts.length + 1;
        this.contacts.push(fullContact({ givenName: 'Kontakt', surname: String(n), businessPhones: [`+49 ${first + i}`] }, `contact-${n}`));
      }
      return { status: 201, body: { count: this.contacts.length } };
    }
    const items = input.contacts;
    if (!Array.isArray(items)) throw new RequestError(400, 'INVALID_REQUEST');
    for (const item of items) {
      if (typeof item !== 'object' || item === null) throw new RequestError(400, 'INVALID_REQUEST');
      const record = item as Record<string, unknown>;
      this.contacts.push(fullContact(record, typeof record.id === 'string' ? record.id : `contact-${this.contacts.length + 1}`));
    }
    return { status: 201, body: { count: this.contacts.length } };
  }
}
