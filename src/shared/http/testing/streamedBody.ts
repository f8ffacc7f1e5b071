// A response body that hands out one chunk per read, so a test sees where a reader stops
// (and whether it cancels the rest).
export function streamed(chunks: string[], onCancel?: () => void): ReadableStream<Uint8Array> {
  const encoder = new TextEncoder();
  let index = 0;
  return new ReadableStream({
    pull(controller) {
      const chunk = chunks[index++];
      if (chunk === undefined) controller.close();
      else controller.enqueue(encoder.encode(chunk));
    },
    cancel: () => onCancel?.(),
  });
}
