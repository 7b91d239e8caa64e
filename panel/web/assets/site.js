// The report page of the product's website as the page names it: host and path, no scheme. The
// page's own copy of this file holds the default address (for the preview served from the page's
// folder and for its tests); the panel's build serves a copy with the address it was given.
export const reportPage = "tolvaran.example/report";
