// Small, seedable, good enough for choosing moments and orders in the soaks (mulberry32).
export function seededRandom(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}

// The seed a soak replays with VIR_SOAK_SEED, or a fresh one.
export function soakSeed(): number {
  return Number(process.env.VIR_SOAK_SEED ?? Date.now() % 2 ** 31);
}
