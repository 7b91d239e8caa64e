// The page's shared formatting rules: band colours, milliseconds, whole numbers, clock times and
// signed figures as the page writes them.

// The band colour class of a band word.
export function levelOf(band) {
  if (band === "excellent" || band === "good") return "ok";
  if (band === "okay" || band === "fair") return "warn";
  if (band === "poor") return "bad";
  return "none";
}

// "—" for no figure; whole milliseconds from 100 up, else one decimal.
export function msText(ms) {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return "—";
  return ms >= 100 ? `${Math.round(ms)} ms` : `${ms.toFixed(1)} ms`;
}

export function wholeText(n) {
  if (n === null || n === undefined || !Number.isFinite(n)) return "—";
  return String(Math.round(n));
}

const two = (n) => String(n).padStart(2, "0");

// Hours and minutes of a moment in the view's time zone; with `seconds` true, seconds too.
export function clockText(t, offset, seconds = false) {
  const d = new Date((t + (offset ?? 0)) * 1000);
  const hm = `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`;
  return seconds ? `${hm}:${two(d.getUTCSeconds())}` : hm;
}

// A rounded figure with a true minus sign (U+2212), as dBm readings are written.
export function signedText(n) {
  return String(Math.round(n)).replace("-", "\u2212");
}
