import { z } from 'zod/mini';

// Length bounds in UTF-16 units, as the native side counts them. The schema library's own
// length checks count code points, so a text of supplementary characters would pass them with
// up to twice the units the native side allows.
export const maxUtf16Units = (maximum: number) =>
  z.refine<string>((text) => text.length <= maximum, { message: `At most ${maximum} UTF-16 units` });
