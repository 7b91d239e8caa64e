// The words of the report and support views that are computed: the choices they offer, the span
// a saved report covers, the message a person sends with the file, and the review's size line.

export const windowChoices = [
  [1, "Last hour"],
  [6, "Last 6 hours"],
  [24, "Last 24 hours"],
];

export const categoryChoices = [
  ["connection", "Connection problem"],
  ["installation", "Installation or enrollment"],
  ["app", "App stopped or crashed"],
  ["dashboard", "Dashboard problem"],
  ["other", "Something else"],
];

// The length a description must have, in characters.
export const descriptionLeast = 5;
export const descriptionMost = 4000;

const months = [
  "January",
  "February",
  "March",
  "April",
  "May",
  "June",
  "July",
  "August",
  "September",
  "October",
  "November",
  "December",
];

// A moment as the report's own local time tells it: "HH:MM" and "D Month".
function moment(seconds, offset) {
  const d = new Date((seconds + (offset ?? 0)) * 1000);
  const two = (n) => String(n).padStart(2, "0");
  return { time: `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`, day: `${d.getUTCDate()} ${months[d.getUTCMonth()]}` };
}

// "09:00 to 10:00 on 7 March", or with a day at each end when they differ.
export function spanText(from, to, offset) {
  const start = moment(from, offset);
  const end = moment(to, offset);
  if (start.day === end.day) return `${start.time} to ${end.time} on ${start.day}`;
  return `${start.time} on ${start.day} to ${end.time} on ${end.day}`;
}

// The message a person sends with a saved report file: four paragraphs.
export function readyMessage(saved, brand) {
  return [
    "Hello,",
    `I have attached a ${brand} report on my internet connection (${saved.name}). It covers ` +
      `${spanText(saved.from, saved.to, saved.tz_offset_s)}, measured from my computer through the router and out ` +
      "to the internet.",
    `${brand}'s summary: ${saved.headline}`,
    `To read it, open ${saved.read_at} and choose the file. It opens in your browser; nothing is uploaded.`,
  ].join("\n\n");
}

// The size of a prepared report in KiB, rounded up.
export function kibOf(bytes) {
  return Math.ceil(bytes / 1024);
}

// "3 KiB · 12 diagnostic event summaries" for a prepared support report.
export function sizeLine(prepared) {
  const events = prepared.report?.agent?.events;
  const count = Array.isArray(events) ? events.length : 0;
  return `${kibOf(prepared.bytes)} KiB · ${count} diagnostic event summaries`;
}

// What saving the support report inside a report file adds, and where the provider opens it.
export function downloadNote(brand, reportPage) {
  return (
    "Download report saves a file with this report and, for the chosen window, the connection’s measurements, " +
    `the networks used with their public addresses, and ${brand}’s reading of them. Your provider can open it at ` +
    `${reportPage}. Downloading sends nothing.`
  );
}

// A date as the page's locale writes it; the text itself when it is not one.
export function dateText(text, locale) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return String(text);
  return d.toLocaleDateString(locale);
}

// Whether a description may be sent for preparing.
export function describes(text) {
  const length = [...String(text ?? "")].length;
  return length >= descriptionLeast && length <= descriptionMost;
}
