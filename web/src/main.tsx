import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { PlaceholderApp } from "./apps/PlaceholderApp";
import { currentWindowLabel } from "./shell/windowLabel";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <PlaceholderApp label={currentWindowLabel()} />
    </StrictMode>,
  );
}
