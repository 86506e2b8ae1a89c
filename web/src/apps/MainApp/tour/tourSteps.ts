import {
  Bot,
  Command,
  Frame,
  Keyboard,
  Link,
  Mic,
  Monitor,
  MousePointerClick,
  Pencil,
  ScanText,
  Scissors,
  Search,
  Upload,
  ZoomIn,
  type LucideIcon,
} from "lucide-react";

export interface TourCard {
  icon: LucideIcon;
  title: string;
  description: string;
}
export interface TourStep {
  title: string;
  description: string;
  cards: TourCard[];
}

export const TOUR_STEPS: TourStep[] = [
  {
    title: "Capture anything",
    description: "Record or screenshot any part of your screen.",
    cards: [
      { icon: Monitor, title: "Display, window, or area", description: "Record a whole display, one window, or an area you drag out. Screenshots use the same choices." },
      { icon: Keyboard, title: "Shortcuts", description: "Press Ctrl+Shift+3 for the full screen, Ctrl+Shift+4 for an area, or Ctrl+Shift+5 to record." },
      { icon: Mic, title: "Microphone, audio, and camera", description: "Record your microphone and the sound your computer plays, and add a camera bubble." },
    ],
  },
  {
    title: "Zooms that follow your clicks",
    description: "Quillo turns a plain recording into a polished video.",
    cards: [
      { icon: ZoomIn, title: "Zoom mode", description: "Turn on zoom mode before you record. Quillo notes each click, then eases in and out of it." },
      { icon: MousePointerClick, title: "Cursor and clicks", description: "Quillo redraws the cursor at the size you choose, hides it when it stops, and shows a ripple on each click." },
      { icon: Scissors, title: "Trim", description: "Cut the parts you do not need before you export." },
      { icon: Frame, title: "Size and frame", description: "Export in the original shape, 16:9, square, or vertical, with padding, rounded corners, and a shadow." },
    ],
  },
  {
    title: "Screenshots",
    description: "Mark up, read, and find your screenshots.",
    cards: [
      { icon: Pencil, title: "Annotate", description: "Draw arrows, boxes, and freehand lines, or add text. Then copy the result or save it." },
      { icon: ScanText, title: "Extract text", description: "Drag over any part of the screen and Quillo copies the text in it." },
      { icon: Search, title: "Offline search", description: "Turn on offline search to find screenshots and recordings on this computer by what is in them." },
    ],
  },
  {
    title: "Share and connect",
    description: "Send your work and control Quillo from other apps.",
    cards: [
      { icon: Link, title: "Share links", description: "Upload a screenshot or recording and send the link." },
      { icon: Upload, title: "Upload a video", description: "Add a video file from your computer. Quillo converts it to play in any browser." },
      { icon: Command, title: "Raycast", description: "Start captures and open recent ones from Raycast. Turn on app links in App settings first." },
      { icon: Bot, title: "Edit with your AI agent", description: "Claude Code and other MCP clients can list recordings, cut them, add zooms, and export." },
    ],
  },
];
