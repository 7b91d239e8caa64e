// What the preview page answers in place of the panel program, from one view file: the view for
// the asked range (the file's `views` member of that name, else the whole file) and a window
// height, which it gives the page itself as --panel-h.

export function previewAnswers(file, rootElement) {
  return {
    panel_view(args) {
      const range = args?.range === undefined ? "30m" : String(args.range);
      const views = file?.views;
      if (views !== null && typeof views === "object" && Object.hasOwn(views, range)) return views[range];
      return file;
    },
    fit_height(args) {
      const height = Number(args?.height ?? 0);
      if (height > 0) rootElement.style.setProperty("--panel-h", `${height}px`);
      return null;
    },
  };
}

// The root element's theme from the page address's `theme`: "light" or "dark", else none.
export function previewTheme(search) {
  const theme = new URLSearchParams(search).get("theme");
  return theme === "light" || theme === "dark" ? theme : null;
}
