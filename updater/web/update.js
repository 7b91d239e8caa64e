// The update window's page: shows what the updater is doing, every 300 ms, and offers "Install and
// restart" while an update waits for approval and "Close" once the window may close.
"use strict";

const call = (cmd) =>
  window.webkit.messageHandlers.tolvaran
    .postMessage(JSON.stringify({ cmd, args: {} }))
    .then((text) => JSON.parse(text));

const title = document.getElementById("title");
const message = document.getElementById("message");
const install = document.getElementById("install");
const close = document.getElementById("close");

// Set from the click on "Install and restart" until its answer, so that a status asked for
// before the click cannot show the buttons again.
let installing = false;

function show(status) {
  title.textContent = status.title;
  message.textContent = status.message;
  if (installing) return;
  close.hidden = !(status.done || status.can_install);
  install.hidden = !status.can_install;
}

async function refresh() {
  try {
    show(await call("update_status"));
  } catch {
    // The program may be ending after a successful update: what is shown stays.
  }
}

install.addEventListener("click", async () => {
  installing = true;
  install.hidden = true;
  close.hidden = true;
  try {
    await call("install_update");
  } catch {
    // Nothing to add: the status says what happened.
  }
  installing = false;
  await refresh();
});

close.addEventListener("click", () => {
  call("close_update").catch(() => {});
});

refresh();
setInterval(refresh, 300);
