import "./index.css";
import { startPage } from "./shell/startPage";

void startPage();
