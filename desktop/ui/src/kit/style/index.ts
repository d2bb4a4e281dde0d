// Each kit component brings its own rules, put into the document once under its name.
const done = new Set<string>();

export function registerStyle(name: string, css: string): void {
  if (done.has(name) || typeof document === "undefined") return;
  done.add(name);
  const el = document.createElement("style");
  el.dataset.ui = name;
  el.textContent = css;
  document.head.appendChild(el);
}

export function prefersReducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}
