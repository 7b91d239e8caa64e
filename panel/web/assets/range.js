// The history range the page asks for, its stored choice and the one narrowing of the first view.

export const rangeKey = "tolvaran.panel.history-range";
export const ranges = ["5m", "30m", "1h", "24h"];
export const rangeLabels = { "5m": "5 min", "30m": "30 min", "1h": "1 hour", "24h": "24 hours" };
export const defaultRange = "30m";

// The range to start with and whether one was stored. The older "1m" reads as "5m" and stays
// stored as it is until the user picks a range; storage that cannot be read means none stored.
export function storedRange(storage) {
  let value = null;
  try {
    value = storage ? storage.getItem(rangeKey) : null;
  } catch {
    value = null;
  }
  if (value === "1m") return { range: "5m", stored: true };
  if (ranges.includes(value)) return { range: value, stored: true };
  return { range: defaultRange, stored: false };
}

// Keeps the user's choice; a storage that refuses it is ignored.
export function storeRange(storage, range) {
  try {
    storage?.setItem(rangeKey, range);
  } catch {
    // private mode or a full store: the choice lasts for this page only
  }
}

// The range the first view narrows to, or null: "5m" when the chart's measured points cover less
// than five minutes (points with a loss reading, times the bucket length, 60 s when not given).
export function narrowedRange(view) {
  const chart = Array.isArray(view?.chart) ? view.chart : [];
  const measured = chart.filter((p) => p != null && p.loss !== null && p.loss !== undefined).length;
  const bucket = view?.bucket_seconds ?? 60;
  return measured * bucket < 300 ? "5m" : null;
}
