// Test helpers for every package and the web UI alike; only tests import this module.

export type Deferred<T> = { promise: Promise<T>; resolve(value: T): void; reject(reason: unknown): void };

// A promise a test settles when it chooses, to hold a request open at a chosen step.
export function deferred<T = unknown>(): Deferred<T> {
  let resolve: (value: T) => void = () => undefined;
  let reject: (reason: unknown) => void = () => undefined;
  const promise = new Promise<T>((fulfil, refuse) => {
    resolve = fulfil;
    reject = refuse;
  });
  return { promise, resolve, reject };
}

// Lets every promise settled so far reach its handlers, however long their chains.
export const settled = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
