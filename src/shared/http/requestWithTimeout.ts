export type FetchFunction = (input: string, init?: RequestInit) => Promise<Response>;

export const SERVICE_REQUEST_TIMEOUT_MILLISECONDS = 8_000;
export const BUSINESS_OAUTH_REQUEST_TIMEOUT_MILLISECONDS = 10_000;

// Never logs the URL, the headers or the body: they may carry tokens.
export async function requestWithTimeout(
  fetchFunction: FetchFunction,
  url: string,
  options: RequestInit,
  timeoutMilliseconds: number,
): Promise<Response> {
  if (typeof AbortController === 'function') {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeoutMilliseconds);
    try {
      return await fetchFunction(url, { ...options, signal: controller.signal });
    } finally {
      clearTimeout(timer);
    }
  }
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_resolve, reject) => {
    timer = setTimeout(() => reject(new Error('Request timed out')), timeoutMilliseconds);
  });
  try {
    return await Promise.race([fetchFunction(url, options), timeout]);
  } finally {
    clearTimeout(timer);
  }
}
