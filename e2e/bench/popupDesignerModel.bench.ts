import { createServer } from 'vite';
import type * as Layout from '@rir-cti/popup-sdk/layout';
import type { PopupLayout } from '@rir-cti/popup-sdk/layout';
import type * as Mapping from '../../src/features/popup-designer/api/popupConfigurationMapping';
import type { PopupConfigurationCloudPort } from '../../src/features/popup-designer/api/popupConfigurationCloudAdapter';
import type * as Catalog from '../../src/features/popup-designer/model/activeWidgetCatalog';
import type * as Controller from '../../src/features/popup-designer/model/popupDesignerController';
import type * as Harness from '../../src/features/popup-designer/testing/designerHarness';
import { summary } from './benchClock';

// The web UI's modules as Vite builds them (its settings and environment put in), without a server.
const vite = await createServer({ server: { middlewareMode: true, hmr: false }, appType: 'custom', logLevel: 'warn' });
const load = <T>(path: string) => vite.ssrLoadModule(path) as Promise<T>;
const { layoutForTemplate, movePopupWidget, reconcilePopupLayoutCatalog, setPopupWidgetEnabled } = await load<typeof Layout>('@rir-cti/popup-sdk/layout');
const { toCloudPopupDefinition } = await load<typeof Mapping>('/src/features/popup-designer/api/popupConfigurationMapping.ts');
const { projectActiveIntegrationWidgetGroups } = await load<typeof Catalog>('/src/features/popup-designer/model/activeWidgetCatalog.ts');
const { PopupDesignerController } = await load<typeof Controller>('/src/features/popup-designer/model/popupDesignerController.ts');
const { FakePreview, FakeRuntime, FakeStore, snapshot } = await load<typeof Harness>('/src/features/popup-designer/testing/designerHarness.ts');
await vite.close();

// The designer's layout work at 500 catalog fields (the two general ones and 498 of one connector,
// 60 of them shown): reconciling with the catalog, moving a field, mapping to the cloud definition;
// and the designer's heap with that catalog and 50 undo steps. Node, no program; run with
// --expose-gc so that the heap is measured after a collection.

const RUNS = Number(process.env.VIR_BENCH_RUNS ?? 1_000);
const WARM_UP = 100;
const CONNECTOR_FIELDS = 498;
const SHOWN = 60;
const UNDO_STEPS = 50;

const fields = Array.from({ length: CONNECTOR_FIELDS }, (_, n) => ({
  id: `field-${n}`,
  label: `Feld ${n}`,
  popularity: n % 17,
  catalogSection: { id: `section-${n % 12}`, label: `Bereich ${n % 12}`, order: n % 12 },
}));
const snapshots = [snapshot('bench-crm', fields)];
const groups = projectActiveIntegrationWidgetGroups(snapshots, []);

function shownLayout(): PopupLayout {
  let layout = layoutForTemplate('standard', groups);
  for (let n = 0; n < SHOWN; n++) layout = setPopupWidgetEnabled(layout, `bench-crm.field-${n * 7}`, true);
  return layout;
}

function time(label: string, run: (n: number) => unknown): void {
  const samples: number[] = [];
  for (let n = 0; n < WARM_UP + RUNS; n++) {
    const start = performance.now();
    run(n);
    const took = performance.now() - start;
    if (n >= WARM_UP) samples.push(took);
  }
  console.log(summary(label, samples));
}

const gc = (globalThis as { gc?: () => void }).gc;

// What the designer holds: the heap with it, less the heap once it is disposed and dropped.
async function heapWithHistory(): Promise<{ bytes: number; past: number }> {
  if (!gc) throw new Error('run with node --expose-gc');
  const noCloud: PopupConfigurationCloudPort = new Proxy({} as PopupConfigurationCloudPort, {
    get: () => () => new Promise(() => undefined),
  });
  const settle = () => new Promise((wake) => setTimeout(wake, 0));
  const heapAfterCollection = async () => {
    await settle();
    gc();
    gc();
    return process.memoryUsage().heapUsed;
  };
  const runtime = new FakeRuntime(snapshots);
  const store = new FakeStore();
  let controller: InstanceType<typeof PopupDesignerController> | null = new PopupDesignerController({
    store,
    cloud: noCloud,
    preview: new FakePreview(),
    runtime,
    providerMarks: () => [],
  });
  controller.start();
  runtime.hydrate(snapshots);
  store.loadAnswer.resolve(shownLayout());
  await settle();
  for (let step = 0; step < UNDO_STEPS; step++) {
    const layout = controller.getState().history.present;
    controller.change(setPopupWidgetEnabled(layout, `bench-crm.field-${step * 3 + 1}`, true));
  }
  const held = controller.getState().history.present.widgets.length;
  if (held !== CONNECTOR_FIELDS + 2) throw new Error(`the designer holds ${held} fields`);
  const past = controller.getState().history.past.length;
  // The device saves keep layouts of their own; only the designer is counted.
  store.saved = [];
  const withDesigner = await heapAfterCollection();
  controller.dispose();
  controller = null;
  const without = await heapAfterCollection();
  return { bytes: withDesigner - without, past };
}

async function main(): Promise<void> {
  const layout = shownLayout();
  if (layout.widgets.length !== CONNECTOR_FIELDS + 2) throw new Error(`the layout has ${layout.widgets.length} fields`);
  const previous = toCloudPopupDefinition(layout, null);
  console.log(`pop-up designer model, ${layout.widgets.length} catalog fields (${SHOWN + 2} shown), ${RUNS} runs after ${WARM_UP} warm-up runs`);
  time('  reconcilePopupLayoutCatalog', () => reconcilePopupLayoutCatalog(layout, groups));
  time('  movePopupWidget (a shown field before another)', (n) =>
    movePopupWidget(layout, `bench-crm.field-${(n % SHOWN) * 7}`, 'compact', `bench-crm.field-${((n + 1) % SHOWN) * 7}`, 'before'),
  );
  time('  toCloudPopupDefinition (with the previous definition)', () => toCloudPopupDefinition(layout, previous));
  const heap = await heapWithHistory();
  console.log(`  designer heap: ${(heap.bytes / 1024 / 1024).toFixed(2)} MiB with ${CONNECTOR_FIELDS + 2} fields and ${heap.past} undo steps`);
}

main().then(
  () => process.exit(0),
  (error: unknown) => {
    console.error(error);
    process.exit(1);
  },
);
