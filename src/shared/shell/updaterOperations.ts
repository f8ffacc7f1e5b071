import { z } from 'zod/mini';
import { invoke, listen } from './shellClient';

// The updater plug-in's operations (docs/updater.md). An offer is a resource of the shell, named by
// its `rid`, until it is closed.

export const UPDATER_DOWNLOAD_EVENT = 'vir://updater/download';

const OfferSchema = z.object({
  rid: z.number(),
  currentVersion: z.string(),
  version: z.string(),
  notes: z.nullable(z.string()),
  date: z.nullable(z.string()),
});

const DownloadEventSchema = z.discriminatedUnion('event', [
  z.object({ channel: z.number(), event: z.literal('Started'), contentLength: z.nullable(z.number()) }),
  z.object({ channel: z.number(), event: z.literal('Progress'), chunkLength: z.number() }),
  z.object({ channel: z.number(), event: z.literal('Finished') }),
]);

export type ShellUpdaterDownloadEvent =
  | { event: 'Started'; contentLength: number | null }
  | { event: 'Progress'; chunkLength: number }
  | { event: 'Finished' };

// One offer of the updater plug-in. Its download reports "Finished" before the signature check,
// and fails when the package does not verify.
export type ShellUpdateOffer = {
  currentVersion: string;
  version: string;
  notes: string | null;
  download(onEvent: (event: ShellUpdaterDownloadEvent) => void, timeoutMilliseconds: number): Promise<void>;
  install(): Promise<void>;
  close(): Promise<void>;
};

// Tells this page's downloads apart: the shell tags each download event with the number it was given.
let nextChannel = 1;

function toEvent(payload: unknown, channel: number): ShellUpdaterDownloadEvent | null {
  const parsed = DownloadEventSchema.safeParse(payload);
  if (!parsed.success || parsed.data.channel !== channel) return null;
  const event = parsed.data;
  if (event.event === 'Started') return { event: 'Started', contentLength: event.contentLength };
  if (event.event === 'Progress') return { event: 'Progress', chunkLength: event.chunkLength };
  return { event: 'Finished' };
}

function offerOf(reply: z.infer<typeof OfferSchema>): ShellUpdateOffer {
  const rid = reply.rid;
  return {
    currentVersion: reply.currentVersion,
    version: reply.version,
    notes: reply.notes,
    async download(onEvent, timeoutMilliseconds) {
      const channel = nextChannel++;
      // Listening first: the shell sends every event of the download before it answers the call.
      const stop = await listen<unknown>(UPDATER_DOWNLOAD_EVENT, (payload) => {
        const event = toEvent(payload, channel);
        if (event) onEvent(event);
      });
      try {
        await invoke<null>('plugin:updater|download', { rid, timeout: timeoutMilliseconds, onEvent: channel });
      } finally {
        stop();
      }
    },
    async install() {
      await invoke<null>('plugin:updater|install', { rid });
    },
    async close() {
      await invoke<null>('plugin:resources|close', { rid });
    },
  };
}

// Null when the feed offers no newer version.
export async function checkForUpdate(timeoutMilliseconds: number): Promise<ShellUpdateOffer | null> {
  const reply = await invoke<unknown>('plugin:updater|check', { timeout: timeoutMilliseconds });
  if (reply === null) return null;
  const offer = OfferSchema.safeParse(reply);
  if (!offer.success) throw new Error('The updater answered an offer that cannot be read');
  return offerOf(offer.data);
}
