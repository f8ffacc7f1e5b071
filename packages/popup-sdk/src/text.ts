import { z } from 'zod/mini';

// Lengths of the layout and values are UTF-16 units. The schema library's own length checks
// count code points, which would let a text of supplementary characters take twice the units.
export const maxUtf16Units = (maximum: number) =>
  z.refine<string>((text) => text.length <= maximum, { message: `At most ${maximum} UTF-16 units` });
