// What every adapter to native commands answers in a plain browser, where no shell can run them.
export const EDGE_RUNTIME_UNAVAILABLE = 'EDGE_RUNTIME_UNAVAILABLE';
