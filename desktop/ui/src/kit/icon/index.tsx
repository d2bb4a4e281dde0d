// A kit icon is either path data of the interface's stroke icon set (pairs of an element name and
// its attributes in a 24-unit square) or any display node.
import { createElement, isValidElement, type ReactNode } from "react";

export type IconData = [string, Record<string, string | number>][];
export type IconInput = IconData | ReactNode;

const isData = (icon: unknown): icon is IconData =>
  Array.isArray(icon) && icon.length > 0 && icon.every((p) => Array.isArray(p) && typeof p[0] === "string" && !isValidElement(p));

// An image inside an icon that fails to load is hidden rather than shown broken.
function hideBroken(e: React.SyntheticEvent<HTMLElement>) {
  const t = e.target as HTMLElement;
  if (t.tagName === "IMG") t.style.visibility = "hidden";
}

export function KitIcon({ icon, size = 16, stroke = 1.75, className }: { icon: IconInput; size?: number; stroke?: number; className?: string }) {
  if (icon === null || icon === undefined || icon === false || icon === true) return null;
  if (isData(icon)) {
    return (
      <svg className={className} width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={stroke} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
        {icon.map(([tag, attrs], i) => createElement(tag, { key: i, ...attrs }))}
      </svg>
    );
  }
  return (
    <span className={className} aria-hidden="true" onErrorCapture={hideBroken} style={{ display: "inline-flex" }}>
      {icon as ReactNode}
    </span>
  );
}
