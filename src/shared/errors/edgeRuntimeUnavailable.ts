export const EDGE_RUNTIME_UNAVAILABLE = 'EDGE_RUNTIME_UNAVAILABLE';

// What every adapter to native commands answers in a plain browser, where no shell can run them.
export class EdgeRuntimeUnavailableError extends Error {
  readonly code = EDGE_RUNTIME_UNAVAILABLE;
  constructor() {
    super(EDGE_RUNTIME_UNAVAILABLE);
    this.name = 'EdgeRuntimeUnavailableError';
  }
}
