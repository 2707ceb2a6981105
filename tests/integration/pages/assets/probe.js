window.errors = [];
window.addEventListener("error", (e) => window.errors.push(String(e.message)));
window.probeLoaded = true;
window.received = [];
if (window.__MORVALEN_SHELL__ && window.__MORVALEN_SHELL__.label !== "capture") {
  for (const name of ["ssh:list-request", "quick:query", "quick:results"]) {
    window.__MORVALEN_SHELL__.listen(name, (payload) => window.received.push({ name, payload }));
  }
}
