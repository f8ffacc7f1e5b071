import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { deserialize, serialize } from 'node:v8';

// A `make run` keeps its doubles' world between runs: the accounts, sessions, connections and
// contacts a user made. Tests start fresh doubles and never name a state file.

/** The containers a double keeps, by name: maps, sets, arrays and plain records of them. */
export type KeptContainers = Record<string, Map<unknown, unknown> | Set<unknown> | unknown[] | Record<string, unknown>>;

export interface PersistentDouble {
  /** The live containers to keep; read when saving and filled in place when loading. */
  keptState(): KeptContainers;
  /** Derives what the containers imply (counters) once they are filled. */
  restored?(): void;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) && !(value instanceof Map) && !(value instanceof Set);
}

// The containers stay the objects the double holds (many are readonly fields): only their contents change.
function refill(target: KeptContainers[string], saved: unknown): void {
  if (target instanceof Map && saved instanceof Map) {
    target.clear();
    for (const [key, value] of saved) target.set(key, value);
  } else if (target instanceof Set && saved instanceof Set) {
    target.clear();
    for (const value of saved) target.add(value);
  } else if (Array.isArray(target) && Array.isArray(saved)) {
    target.splice(0, target.length, ...(saved as unknown[]));
  } else if (isRecord(target) && isRecord(saved)) {
    for (const key of Object.keys(target)) {
      if (!(key in saved)) continue;
      const inner = target[key];
      if (inner instanceof Map || inner instanceof Set || Array.isArray(inner) || isRecord(inner)) refill(inner, saved[key]);
      else target[key] = saved[key];
    }
  }
}

/** Fills a double's containers from what `keptState` gave when it was saved. */
export function restoreKeptState(double: PersistentDouble, saved: unknown): void {
  if (!isRecord(saved)) return;
  const containers = double.keptState();
  for (const [name, target] of Object.entries(containers)) if (saved[name] !== undefined) refill(target, saved[name]);
  double.restored?.();
}

/**
 * One file for the state of all doubles: read once at start, written whenever it changed (looked at
 * every `intervalMs`) and once more when the doubles stop. An unreadable file is set aside, not lost.
 */
export class StateFile {
  private written: Buffer | undefined;
  private timer: NodeJS.Timeout | undefined;

  constructor(
    readonly path: string,
    private readonly doubles: Readonly<Record<string, PersistentDouble>>,
  ) {}

  load(): 'restored' | 'fresh' | 'unreadable' {
    if (!existsSync(this.path)) return 'fresh';
    let saved: unknown;
    try {
      saved = deserialize(readFileSync(this.path));
    } catch {
      renameSync(this.path, `${this.path}.unreadable`);
      return 'unreadable';
    }
    if (!isRecord(saved)) return 'unreadable';
    for (const [name, double] of Object.entries(this.doubles)) restoreKeptState(double, saved[name]);
    this.written = this.snapshot();
    return 'restored';
  }

  save(): void {
    const bytes = this.snapshot();
    if (this.written?.equals(bytes)) return;
    const temporary = `${this.path}.tmp`;
    writeFileSync(temporary, bytes, { mode: 0o600 });
    renameSync(temporary, this.path);
    this.written = bytes;
  }

  start(intervalMs = 500): void {
    this.timer = setInterval(() => this.save(), intervalMs);
    this.timer.unref();
  }

  stop(): void {
    clearInterval(this.timer);
    this.save();
  }

  private snapshot(): Buffer {
    return serialize(Object.fromEntries(Object.entries(this.doubles).map(([name, double]) => [name, double.keptState()])));
  }
}
