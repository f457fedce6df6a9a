// Element-set text for the browser tests (three-line sets with their check digits).

export function checkDigit(line) {
  let sum = 0;
  for (const c of line.slice(0, 68)) {
    if (c >= '0' && c <= '9') sum += Number(c);
    else if (c === '-') sum += 1;
  }
  return String(sum % 10);
}

/** The epoch columns (YYDDD.DDDDDDDD) of a Unix time. */
export function epochField(ms) {
  const d = new Date(ms);
  const start = Date.UTC(d.getUTCFullYear(), 0, 1);
  const day = 1 + (ms - start) / 86400000;
  const yy = String(d.getUTCFullYear() % 100).padStart(2, '0');
  return yy + day.toFixed(8).padStart(12, '0');
}

/**
 * Three-line element sets patterned on a published ISS set, one per catalogue number; their
 * epoch is the set's own (September 2008) unless one is given (Unix ms).
 */
export function tleText(numbers, epochMs) {
  const out = [];
  const epoch = epochMs === undefined ? '08264.51782528' : epochField(epochMs);
  for (const n of numbers) {
    const num = String(n).padStart(5, '0');
    const l1 = `1 ${num}U 98067A   ${epoch} -.00002182  00000-0 -11606-4 0  292`.padEnd(68, ' ');
    const l2 = `2 ${num}  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537`.slice(0, 68);
    out.push(`SAT ${num}`, l1 + checkDigit(l1), l2 + checkDigit(l2));
  }
  return out.join('\n') + '\n';
}
