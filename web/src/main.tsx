import "./index.css";
import { startPage } from "./shell/startPage";

void startPage();
// The end-to-end variant only; a production build drops this branch.
if (import.meta.env.MODE === "e2e") void import("./testing/pageReport").then((m) => m.startPageReport());
