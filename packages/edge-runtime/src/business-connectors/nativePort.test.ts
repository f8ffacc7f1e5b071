import { z } from 'zod/mini';
import { createBusinessConnectorNativePort, type BusinessConnectorShell } from './nativePort';

const SCOPE = '7d9f2c4e-8a1b-4c3d-9e5f-0a1b2c3d4e5f';
const OTHER_SCOPE = '0c6a8e52-3f1d-4b7a-8c9e-1d2f3a4b5c6d';

const status = (providerKey: string, connected: boolean) => ({ providerKey, connected });
const hydration = { providerKey: 'hubspot', connected: true, refreshRequired: false, reauthorizationRequired: true, discoveryPayload: null };
const inspection = {
  specVersion: '1.0',
  fileName: 'kontakte.csv',
  detectedDelimiter: 'Semikolon',
  rowCount: 2,
  columns: [
    { index: 0, label: 'Name' },
    { index: 1, label: 'Telefon' },
  ],
  previewRows: [['Anna', '+49301234567']],
};
const importResult = {
  providerKey: 'csv',
  connected: true,
  discoveryPayload: { columns: [], fileName: 'kontakte.csv', importedAt: '2026-03-29T10:00:00.000Z', rowCount: 2 },
  summary: {
    fileName: 'kontakte.csv',
    sourceRowCount: 2,
    importedRowCount: 2,
    invalidPhoneRows: 0,
    duplicatePhoneNumbers: 0,
    importedAt: '2026-03-29T10:00:00.000Z',
  },
};
const importInput = { providerKey: 'csv', fileName: 'kontakte.csv', contents: 'Name;Telefon', phoneColumnIndexes: [1], defaultCountryCode: '+49' };

function recordingShell(answers: Record<string, (args: Record<string, unknown>) => unknown>, inside = true) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const shell: BusinessConnectorShell = {
    isInsideDesktopShell: () => inside,
    async invoke(command, args = {}) {
      calls.push({ command, args });
      const answer = answers[command];
      if (answer === undefined) throw 'NO_ANSWER';
      return await answer(args);
    },
  };
  return { shell, calls };
}

describe('business connector native port', () => {
  it.each([
    ['captureAccountScope', [], 'get_business_operation_scope', {}, SCOPE, SCOPE],
    ['hydrate', ['hubspot'], 'hydrate_business_connector', { providerKey: 'hubspot' }, hydration, hydration],
    ['status', ['lexware'], 'business_connector_status', { providerKey: 'lexware' }, status('lexware', false), status('lexware', false)],
    ['connect', ['lexware', ' key '], 'connect_business_connector', { providerKey: 'lexware', secret: ' key ' }, status('lexware', true), status('lexware', true)],
    ['persistCredential', ['hubspot'], 'persist_business_connector_credential', { providerKey: 'hubspot' }, status('hubspot', true), status('hubspot', true)],
    ['disconnect', ['hubspot'], 'disconnect_business_connector', { providerKey: 'hubspot' }, status('hubspot', false), status('hubspot', false)],
    ['openRecord', ['hubspot', 'https://app.hubspot.com/contacts/1'], 'open_business_record', { providerKey: 'hubspot', url: 'https://app.hubspot.com/contacts/1' }, null, undefined],
    [
      'inspectLocalFile',
      ['csv', 'kontakte.csv', 'Name;Telefon'],
      'inspect_business_connector_file',
      { providerKey: 'csv', fileName: 'kontakte.csv', contents: 'Name;Telefon' },
      inspection,
      inspection,
    ],
    ['importLocalFile', [importInput], 'import_business_connector_file', { input: importInput }, importResult, importResult],
  ] as const)('%s sends %s and reads its reply', async (member, args, command, sent, reply, result) => {
    const { shell, calls } = recordingShell({ [command]: () => reply });
    const port = createBusinessConnectorNativePort(shell);
    const call = port[member] as (...values: unknown[]) => Promise<unknown>;
    await expect(call(...args)).resolves.toEqual(result);
    expect(calls).toEqual([{ command, args: sent }]);
  });

  it.each([
    ['captureAccountScope', [], 'get_business_operation_scope', 'not-a-uuid'],
    ['hydrate', ['hubspot'], 'hydrate_business_connector', { ...hydration, extra: 1 }],
    ['hydrate', ['hubspot'], 'hydrate_business_connector', { ...hydration, discoveryPayload: undefined }],
    ['status', ['hubspot'], 'business_connector_status', { providerKey: 'hubspot', connected: 'yes' }],
    ['connect', ['hubspot', 'k'], 'connect_business_connector', { providerKey: '', connected: true }],
    ['inspectLocalFile', ['csv', 'a.csv', 'x'], 'inspect_business_connector_file', { ...inspection, specVersion: '2.0' }],
    ['importLocalFile', [importInput], 'import_business_connector_file', { ...importResult, connected: false }],
  ] as const)('%s refuses a reply outside its record (%#)', async (member, args, command, reply) => {
    const port = createBusinessConnectorNativePort(recordingShell({ [command]: () => reply }).shell);
    const call = port[member] as (...values: unknown[]) => Promise<unknown>;
    await expect(call(...args)).rejects.toBeInstanceOf(z.core.$ZodError);
  });

  it('refuses every member outside the desktop shell without invoking anything', async () => {
    const { shell, calls } = recordingShell({}, false);
    const port = createBusinessConnectorNativePort(shell);
    const attempts = [
      port.captureAccountScope(),
      port.hydrate('hubspot'),
      port.status('hubspot'),
      port.connect('hubspot', 'k'),
      port.persistCredential('hubspot'),
      port.disconnect('hubspot'),
      port.execute('hubspot', 'lookup-contact'),
      port.openRecord('hubspot', 'https://app.hubspot.com/'),
      port.inspectLocalFile('csv', 'a.csv', 'x'),
      port.importLocalFile(importInput),
    ];
    for (const attempt of attempts) await expect(attempt).rejects.toMatchObject({ code: 'EDGE_RUNTIME_UNAVAILABLE', message: 'EDGE_RUNTIME_UNAVAILABLE' });
    expect(calls).toEqual([]);
  });

  it('passes a native code on unchanged, as a text or as the code of the refusal', async () => {
    const port = createBusinessConnectorNativePort(
      recordingShell({
        hydrate_business_connector: () => Promise.reject('BUSINESS_CONNECTOR_CALLER_FORBIDDEN'),
        business_connector_status: () => Promise.reject({ code: 'BUSINESS_CONNECTOR_VAULT_UNAVAILABLE' }),
      }).shell,
    );
    await expect(port.hydrate('hubspot')).rejects.toMatchObject({ code: 'BUSINESS_CONNECTOR_CALLER_FORBIDDEN', message: 'BUSINESS_CONNECTOR_CALLER_FORBIDDEN' });
    await expect(port.status('hubspot')).rejects.toMatchObject({ code: 'BUSINESS_CONNECTOR_VAULT_UNAVAILABLE' });
  });

  describe('execute', () => {
    it('sends null for an absent body and query and fetches the scope when none is given', async () => {
      const { shell, calls } = recordingShell({ get_business_operation_scope: () => SCOPE, execute_business_connector_operation: () => ({ results: [] }) });
      const port = createBusinessConnectorNativePort(shell);
      await expect(port.execute('hubspot', 'lookup-contact')).resolves.toEqual({ results: [] });
      expect(calls).toEqual([
        { command: 'get_business_operation_scope', args: {} },
        {
          command: 'execute_business_connector_operation',
          args: { input: { providerKey: 'hubspot', operationId: 'lookup-contact', body: null, query: null, expectedAccountScope: SCOPE } },
        },
      ]);
    });

    it('sends the given body, query and scope as they are, and the answer as it came', async () => {
      const answer = { value: [{ id: 'c1', note: null }] };
      const { shell, calls } = recordingShell({ execute_business_connector_operation: () => answer });
      const port = createBusinessConnectorNativePort(shell);
      await expect(port.execute('lexware', 'lookup-vouchers', { limit: 2 }, { contactId: 'c1' }, OTHER_SCOPE)).resolves.toBe(answer);
      expect(calls).toEqual([
        {
          command: 'execute_business_connector_operation',
          args: { input: { providerKey: 'lexware', operationId: 'lookup-vouchers', body: { limit: 2 }, query: { contactId: 'c1' }, expectedAccountScope: OTHER_SCOPE } },
        },
      ]);
    });

    it('refuses a given scope that is not a UUID, and a fetched one, before the operation is sent', async () => {
      const { shell, calls } = recordingShell({ get_business_operation_scope: () => 'scope', execute_business_connector_operation: () => null });
      const port = createBusinessConnectorNativePort(shell);
      await expect(port.execute('hubspot', 'lookup-contact', undefined, undefined, 'scope')).rejects.toBeInstanceOf(z.core.$ZodError);
      await expect(port.execute('hubspot', 'lookup-contact')).rejects.toBeInstanceOf(z.core.$ZodError);
      expect(calls.map((call) => call.command)).toEqual(['get_business_operation_scope']);
    });
  });
});
