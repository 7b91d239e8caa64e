// The one way the page reaches the panel program: a command name and an argument object,
// answered by the command's JSON result or rejected with its failure sentence. The preview page
// answers from its own table instead (window.__TOLVARAN_PREVIEW__), and nothing reaches a shell.

// The message handler the panel registers on its web view.
const bridgeName = "tolvaran";

// A caller of commands for the window `win`.
export function commandCaller(win) {
  return async function invoke(cmd, args) {
    const preview = win.__TOLVARAN_PREVIEW__;
    if (preview !== undefined) {
      const member = preview[cmd];
      if (typeof member === "function") return member(args);
      if (member !== undefined) return member;
      throw new Error("no preview value for " + cmd);
    }
    const text = await win.webkit.messageHandlers[bridgeName].postMessage(JSON.stringify({ cmd, args: args ?? {} }));
    return JSON.parse(text);
  };
}

// The sentence of a failed call, as the page shows it.
export function failureText(error) {
  if (error instanceof Error) return error.message;
  return String(error);
}
