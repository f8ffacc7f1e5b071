import { OPERATION_ISSUES } from '@rir-cti/connector-sdk/operations';
import { CATALOG_ISSUES, ConnectorCatalogEntrySchema, MAXIMUM_MARK_DATA_URL_LENGTH } from './connectorCatalogEntry';
import { generatedConnectorCatalog } from './generatedConnectorCatalog';

type Entry = Record<string, unknown> & {
  connection: Record<string, unknown>;
  edgeRuntime?: (Record<string, unknown> & { operations: Record<string, unknown>[] }) | null;
};

const entry = (id: string): Entry => {
  const found = generatedConnectorCatalog.find((candidate) => candidate.id === id);
  if (found === undefined) throw new Error(`no entry ${id}`);
  return structuredClone(found) as unknown as Entry;
};

function changed(id: string, change: (value: Entry) => void): Entry {
  const value = entry(id);
  change(value);
  return value;
}

function operation(value: Entry, id: string): Record<string, unknown> {
  const found = value.edgeRuntime?.operations.find((candidate) => candidate.id === id);
  if (found === undefined) throw new Error(`no operation ${id}`);
  return found;
}

function issues(value: unknown) {
  const parsed = ConnectorCatalogEntrySchema.safeParse(value);
  return parsed.success ? [] : parsed.error.issues.map((issue) => ({ path: issue.path.join('.'), message: issue.message }));
}

const markOfLength = (length: number) => {
  const prefix = 'data:image/png;base64,';
  return prefix + 'A'.repeat(length - prefix.length);
};

describe('connector catalog entry schema', () => {
  it('reports the named issues on their paths', () => {
    expect(issues(changed('hubspot', (value) => (value.telephonyActions = ['dial'])))).toContainEqual({
      path: 'telephonyActions',
      message: CATALOG_ISSUES.telephonyActionsNeedTelephony,
    });
    expect(issues(changed('hubspot', (value) => (operation(value, 'lookup-contact').pagination = entry('lexware').edgeRuntime?.operations[1]?.pagination)))).toContainEqual({
      path: 'edgeRuntime.operations.2.pagination',
      message: OPERATION_ISSUES.paginationNeedsGet,
    });
    expect(
      issues(
        changed('lexware', (value) => {
          (operation(value, 'lookup-contacts').pagination as Record<string, unknown>).maximumAccumulatedResponseBytes = 5_242_879;
        }),
      ),
    ).toContainEqual({ path: 'edgeRuntime.operations.1.pagination.maximumAccumulatedResponseBytes', message: OPERATION_ISSUES.accumulatedBelowPage });
    expect(issues(changed('lexware', (value) => (operation(value, 'lookup-vouchers').allowedQueryParameters = ['contactId', 'contactId'])))).toContainEqual({
      path: 'edgeRuntime.operations.3.allowedQueryParameters',
      message: OPERATION_ISSUES.duplicateQueryParameters,
    });
  });

  it.each([
    ['an added key', 'hubspot', (value: Entry) => (value.homepage = 'https://www.hubspot.com/')],
    ['a brand colour in capitals', 'hubspot', (value: Entry) => (value.brandColor = '#FF5C35')],
    ['a GIF mark', 'hubspot', (value: Entry) => (value.markDataUrl = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=')],
    ['an SVG mark', 'hubspot', (value: Entry) => (value.markDataUrl = 'data:image/svg+xml;base64,PHN2Zz4=')],
    ['a mark with three padding signs', 'hubspot', (value: Entry) => (value.markDataUrl = 'data:image/png;base64,iVBO===')],
    ['a mark one character too long', 'hubspot', (value: Entry) => (value.markDataUrl = markOfLength(MAXIMUM_MARK_DATA_URL_LENGTH + 1))],
    ['a relative mark source', 'hubspot', (value: Entry) => (value.markSource = 'www.hubspot.com')],
    ['a missing mark source', 'csv', (value: Entry) => delete value.markSource],
    ['an API origin that is no absolute URL', 'hubspot', (value: Entry) => value.edgeRuntime && (value.edgeRuntime.apiOrigin = 'api.hubapi.com')],
    ['nine authorization origins', 'hubspot', (value: Entry) => (value.connection.authorizationOrigins = Array.from({ length: 9 }, (_, index) => `https://a${index}.example.test`))],
    ['a private token connection without scopes', 'lexware', (value: Entry) => delete value.connection.requiredScopes],
    ['a private token connection with no scope', 'lexware', (value: Entry) => (value.connection.requiredScopes = [])],
    ['a local tabular runtime with a record origin', 'csv', (value: Entry) => value.edgeRuntime && (value.edgeRuntime.recordUrlOrigins = ['https://example.test'])],
    ['a local tabular runtime with an API origin', 'csv', (value: Entry) => value.edgeRuntime && (value.edgeRuntime.apiOrigin = 'https://example.test')],
    ['a provider key with a dot', 'csv', (value: Entry) => (value.connection.providerKey = 'c.sv')],
    ['an operation id with capitals', 'hubspot', (value: Entry) => (operation(value, 'lookup-contact').id = 'Lookup-Contact')],
    ['an operation id with a doubled separator', 'hubspot', (value: Entry) => (operation(value, 'lookup-contact').id = 'lookup--contact')],
    ['an operation id ending in a separator', 'hubspot', (value: Entry) => (operation(value, 'lookup-contact').id = 'lookup-')],
    ['a path without its slash', 'hubspot', (value: Entry) => (operation(value, 'lookup-contact').path = 'crm/objects')],
    ['a query parameter name beginning with a digit', 'lexware', (value: Entry) => (operation(value, 'lookup-vouchers').allowedQueryParameters = ['1contact'])],
    ['a time-out above 30,000 ms', 'hubspot', (value: Entry) => (operation(value, 'lookup-contact').timeoutMilliseconds = 30_001)],
    [
      'a continuation parameter with two dollars',
      'microsoft-365',
      (value: Entry) => ((operation(value, 'lookup-contacts').pagination as Record<string, unknown>).continuationQueryParameters = ['$$skip']),
    ],
    [
      'a next-link property beginning with a digit',
      'microsoft-365',
      (value: Entry) => ((operation(value, 'lookup-contacts').pagination as Record<string, unknown>).nextLinkProperty = '1next'),
    ],
    ['a header name of "X-" alone', 'superchat', (value: Entry) => value.edgeRuntime && (value.edgeRuntime.credentialHeaderName = 'X-')],
    ['a header name in lower case', 'superchat', (value: Entry) => value.edgeRuntime && (value.edgeRuntime.credentialHeaderName = 'X-api-key')],
    ['a call surface wider than 960 px', 'webex-calling', (value: Entry) => ((value.desktopCallSurface as { referenceWindow: { widthPx: number } }).referenceWindow.widthPx = 961)],
    ['two telephony actions', 'webex-calling', (value: Entry) => (value.telephonyActions = ['dial', 'dial'])],
    ['a name of blanks', 'superchat', (value: Entry) => (value.name = '   ')],
  ])('refuses %s', (_case, id, change) => {
    expect(issues(changed(id, change))).not.toEqual([]);
  });

  it('accepts a mark of exactly 524,288 characters and an 80-character header name', () => {
    expect(issues(changed('hubspot', (value) => (value.markDataUrl = markOfLength(MAXIMUM_MARK_DATA_URL_LENGTH))))).toEqual([]);
    const header = `X-${'A'.repeat(78)}`;
    expect(issues(changed('superchat', (value) => value.edgeRuntime && (value.edgeRuntime.credentialHeaderName = header)))).toEqual([]);
  });
});
