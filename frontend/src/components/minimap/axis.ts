// The minimap's time axis: a cubic Bézier warp that gives the working hours most of the height.

/** B(s; c1, c2): a cubic Bézier from 0 to 1 with inner control values c1 and c2. */
export function bezier(s: number, c1: number, c2: number): number {
  const r = 1 - s;
  return 3 * r * r * s * c1 + 3 * r * s * s * c2 + s * s * s;
}

/** The inverse of `bezier` on 0..1, by 26 halvings of the interval. */
export function bezierInverse(x: number, c1: number, c2: number): number {
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 26; i++) {
    const mid = (lo + hi) / 2;
    if (bezier(mid, c1, c2) < x) lo = mid;
    else hi = mid;
  }
  return (lo + hi) / 2;
}

/** The height fraction (0..1) at which the hour h (0..24) is drawn. */
export function hourToFraction(h: number): number {
  return bezier(bezierInverse(h / 24, 0.5, 0.6), 0.05, 0.95);
}

/** The hour (0..24) drawn at the height fraction v. */
export function fractionToHour(v: number): number {
  return 24 * bezier(bezierInverse(v, 0.05, 0.95), 0.5, 0.6);
}
