import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { WindowRouter } from "./shell/WindowRouter";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <WindowRouter />
    </StrictMode>,
  );
}
