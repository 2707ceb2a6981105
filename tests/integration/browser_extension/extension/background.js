// Test-only extension: the driver calls these from the service worker's console.
let port = null;
let seen = { replies: [], closed: null };
let wake = () => {};

globalThis.openHost = (host) => {
  seen = { replies: [], closed: null };
  port = chrome.runtime.connectNative(host);
  port.onMessage.addListener((reply) => {
    seen.replies.push(reply);
    wake();
  });
  port.onDisconnect.addListener(() => {
    seen.closed = chrome.runtime.lastError?.message ?? "closed";
    port = null;
    wake();
  });
};

globalThis.send = (message) => port.postMessage(message);

// Resolves once `count` replies came or the port closed, whichever is first.
globalThis.replies = (count) =>
  new Promise((resolve) => {
    const check = () => {
      if (seen.replies.length >= count || seen.closed !== null) resolve(seen);
      else wake = check;
    };
    check();
  });

// Closing the port is how the browser tells the host it is done.
globalThis.hangUp = () => {
  port?.disconnect();
  port = null;
};
