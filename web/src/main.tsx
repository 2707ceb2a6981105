// A static import: the build links the stylesheet from index.html, so the first paint is styled.
import "./ui/app.css";
import { installDefaultTrustedTypesPolicy } from "./ui/trusted_types";

installDefaultTrustedTypesPolicy();

const [{ StrictMode, createElement }, { createRoot }, { App }] = await Promise.all([
  import("react"),
  import("react-dom/client"),
  import("./ui/App"),
]);

const root = document.getElementById("root");
if (root) createRoot(root).render(createElement(StrictMode, null, createElement(App)));
