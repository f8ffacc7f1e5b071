import type { OperationPlan } from '@rir-cti/connector-sdk/plans';
import { createBusinessConnectorRuntime } from '@rir-cti/edge-runtime/business-connectors/businessConnectorRuntime';
import { recordingPort, remoteAdapter, widget } from '@rir-cti/edge-runtime/business-connectors/testing/businessConnectorFakes';
import { summarise } from './samples';

// The business connector runtime's own cost per `resolveCaller`: plan, plan validation, five
// requests through a port that answers at once, the adapter's mapping and the pop-up bounds. No native
// side, no network: what is left is what the runtime adds to every provider's lookup.

const LOOKUPS = Number(process.env.VIR_BENCH_LOOKUPS ?? 20_000);
const WARM_UP = 2_000;
const PROVIDER = 'bench';
const OPERATIONS = ['discover-fields', 'lookup-contact', 'lookup-notes', 'search-contacts', 'create-contact'] as const;
const WIDGETS = ['contact.name', 'contact.company', 'contact.email', 'contact.note', 'contact.activities'];
const NOTE = 'Rückruf erbeten. '.repeat(200);

const adapter = remoteAdapter(PROVIDER, {
  recommendedWidgets: WIDGETS.map((id) => widget(id)),
  createCallerLookup: ({ phoneNumber }): OperationPlan =>
    OPERATIONS.map((operationId, n) => ({ operationId, failureMode: n === 0 ? 'required' : 'optional', body: { phoneNumber, n } })),
  mapCallerLookup: ({ responses }) => {
    const contact = responses.find((response) => response.operationId === 'lookup-contact')?.payload as { id: string; name: string };
    return {
      status: 'resolved' as const,
      recordReference: contact.id,
      widgets: [
        { widgetId: 'contact.name', value: contact.name },
        { widgetId: 'contact.company', value: 'Muster GmbH' },
        { widgetId: 'contact.email', value: 'erika@muster.example' },
        { widgetId: 'contact.note', value: NOTE },
        {
          widgetId: 'contact.activities',
          value: '3 Aktivitäten',
          activities: [1, 2, 3, 4].map((n) => ({ kind: 'call' as const, title: `Anruf ${n} `.repeat(30), occurredAt: new Date(2026, 0, n).toISOString() })),
        },
      ],
    };
  },
});

const fake = recordingPort({
  hydrate: (providerKey) => ({ providerKey, connected: true, refreshRequired: false, reauthorizationRequired: false, discoveryPayload: null }),
  execute: (call) => ({ id: 'c-1', name: 'Erika Mustermann', operation: call.operationId }),
});
const runtime = createBusinessConnectorRuntime({ port: fake.port, connectors: [adapter] });

async function main(): Promise<void> {
  await runtime.ensureReady();
  const input = { providerKey: PROVIDER, phoneNumber: '+49301234567', widgetIds: WIDGETS };
  const first = await runtime.resolveCaller(input);
  if (first.status !== 'resolved' || first.widgets.length !== WIDGETS.length) throw new Error('the bench lookup did not resolve');
  const samples: number[] = [];
  for (let i = 0; i < WARM_UP + LOOKUPS; i++) {
    fake.calls.length = 0;
    const started = performance.now();
    await runtime.resolveCaller(input);
    const took = performance.now() - started;
    if (i >= WARM_UP) samples.push(took);
  }
  console.log(summarise(`resolveCaller, 5-request plan, port answering at once`, samples, 'µs'));
}

await main();
