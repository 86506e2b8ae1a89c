export function isMac(): boolean {
  return typeof navigator !== "undefined" && (navigator.platform ?? "").toUpperCase().includes("MAC");
}
