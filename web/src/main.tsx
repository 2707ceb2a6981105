// A static import: the build links the stylesheet from index.html, so the first paint is styled.
import "./ui/app.css";
import { startPage } from "./ui/entry";

await startPage();
