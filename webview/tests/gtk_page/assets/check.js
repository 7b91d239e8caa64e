// Calls the bridge as a page does, shows what came back in the title, then tries to leave.
const call = (cmd, args) => window.webkit.messageHandlers.check.postMessage(JSON.stringify({ cmd, args }));
const out = [];
for (const [cmd, args] of [["nope", {}], ["echo", {}]]) {
  try {
    await call(cmd, args);
    out.push("answered");
  } catch (e) {
    out.push(e.message);
  }
}
out.push(JSON.parse(await call("echo", { word: "hi" })));
try {
  await window.webkit.messageHandlers.check.postMessage(42);
} catch (e) {
  out.push(e.message);
}
out.push(window.inlineRan ? "inline ran" : "inline refused");
document.title = out.join("|");
setTimeout(() => {
  window.open("https://example.invalid/");
  location.href = "https://example.invalid/";
  document.title = "left";
}, 0);
