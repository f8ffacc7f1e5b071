import { z } from 'zod/mini';
import { REQUIRED_RESPONSE_MISSING } from '@rir-cti/connector-sdk/contactSearch';
import { responses, sortedJson } from '../../testing/adapterHarness';
import { hubspotConnector } from './adapter';

const hit = (id: string, properties: Record<string, string | null>) => ({ id, properties: { hs_object_id: id, ...properties }, archived: false });
const search = (query: string, answer: unknown) => hubspotConnector.mapContactSearch?.({ query, responses: responses({ 'lookup-contact': answer }) });

describe('HubSpot contact search', () => {
  it.each([
    ['030 1234567', '301234567'],
    ['+1 202 555 0143', '2025550143'],
    ['  Schäfer ', 'Schäfer'],
    ['030123', '030123'],
  ])('sends %j as the term %j', (query, term) => {
    const plan = hubspotConnector.createContactSearch?.({ query });
    expect(sortedJson(plan)).toBe(
      sortedJson([
        { operationId: 'lookup-contact', failureMode: 'required', body: { query: term, limit: 100, properties: ['firstname', 'lastname', 'company', 'phone', 'mobilephone'], sorts: [] } },
      ]),
    );
  });

  it('refuses a query outside the input rule', () => {
    expect(() => hubspotConnector.createContactSearch?.({ query: 'a' })).toThrow(z.core.$ZodError);
  });

  it('projects the hits with their names and numbers', () => {
    const answer = {
      total: 3,
      results: [
        hit('1', { firstname: 'Maria', lastname: 'Schäfer', company: 'Bäckerei', phone: '030 1234567', mobilephone: '+49 171 1234567' }),
        hit('2', { firstname: null, lastname: null, company: 'Schäfer & Söhne', phone: '+49 30 1234567' }),
        hit('3', { phone: '+49 (0)30 1234567' }),
      ],
    };
    expect(search('030 1234567', answer)).toEqual({
      results: [
        { recordReference: '1', displayName: 'Maria Schäfer', phoneNumbers: ['+49301234567', '+491711234567'] },
        { recordReference: '2', displayName: 'Schäfer & Söhne', phoneNumbers: ['+49301234567'] },
        { recordReference: '3', displayName: 'Ohne Namen', phoneNumbers: ['+49301234567'] },
      ],
      truncated: false,
    });
  });

  it('finds a person by the company name too, and marks more hits than sent as truncated', () => {
    const answer = { total: 40, results: [hit('1', { firstname: 'Maria', company: 'Bäckerei Schäfer', phone: '+49301234567' })], paging: { next: { after: '1', link: 'https://api.hubapi.com/…' } } };
    expect(search('backerei', answer)).toEqual({ results: [{ recordReference: '1', displayName: 'Maria', phoneNumbers: ['+49301234567'] }], truncated: true });
    expect(search('backerei', { total: 1, results: answer.results, paging: { next: { after: 100 } } })?.truncated).toBe(true);
  });

  it('skips a hit outside the schema and keeps the others', () => {
    const answer = { total: 2, results: [hit('x1', { phone: '+49301234567' }), hit('2', { firstname: 'Jan', phone: '+49301234567', company: 'c'.repeat(321) }), hit('3', { firstname: 'Eva', phone: '+49301234567' })] };
    expect(search('+49301234567', answer)?.results.map((result) => result.recordReference)).toEqual(['3']);
  });

  it('fails without the answer or on an answer that is no search result', () => {
    expect(() => hubspotConnector.mapContactSearch?.({ query: 'Maria', responses: [] })).toThrow(REQUIRED_RESPONSE_MISSING);
    expect(() => search('Maria', { results: 'none' })).toThrow(z.core.$ZodError);
  });
});
