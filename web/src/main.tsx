import { installDefaultTrustedTypesPolicy } from "./ui/trusted_types";

installDefaultTrustedTypesPolicy();

const [{ StrictMode, createElement }, { createRoot }, { App }] = await Promise.all([
  import("react"),
  import("react-dom/client"),
  import("./ui/App"),
]);
await import("./ui/app.css");

const root = document.getElementById("root");
if (root) createRoot(root).render(createElement(StrictMode, null, createElement(App)));
