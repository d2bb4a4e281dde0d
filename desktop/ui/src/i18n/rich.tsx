// Texts with markup and live values: tags come only from the catalogue's own texts, values are
// inserted as text or as the display nodes the caller made, never read as markup.
import { Fragment, isValidElement, type ReactNode } from "react";
import { Catalog, spaceValue, type Values } from "./catalog";
import { catalog } from "./pageCatalog";

const TOKEN = /<(\w+)>([\s\S]*?)<\/\1>|\{([A-Za-z0-9_]+)\}/g;

function render(text: string, values: Values, spaced: boolean, keyBase: string): ReactNode[] {
  const out: ReactNode[] = [];
  let last = 0;
  let i = 0;
  for (const m of text.matchAll(TOKEN)) {
    const at = m.index!;
    if (at > last) out.push(text.slice(last, at));
    last = at + m[0].length;
    const key = `${keyBase}.${i++}`;
    if (m[1] !== undefined) {
      const inner = render(m[2], values, spaced, key);
      const wrap = values[m[1]];
      out.push(<Fragment key={key}>{typeof wrap === "function" ? (wrap as (c: ReactNode) => ReactNode)(inner) : inner}</Fragment>);
      continue;
    }
    const value = values[m[3]];
    if (value === undefined || value === null) {
      out.push(m[0]);
    } else if (typeof value === "string" || typeof value === "number") {
      const before = at > 0 ? Array.from(text.slice(0, at)).pop() : undefined;
      const after = last < text.length ? Array.from(text.slice(last))[0] : undefined;
      out.push(spaceValue(String(value), before, after, spaced));
    } else if (isValidElement(value) || Array.isArray(value)) {
      out.push(<Fragment key={key}>{value as ReactNode}</Fragment>);
    } else {
      out.push(String(value));
    }
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

export function trRichIn(cat: Catalog, key: string, values: Values = {}): ReactNode {
  const found = cat.lookup(key, values.n);
  return <>{render(found.text, values, found.spaced, "r")}</>;
}

export const trRich = (key: string, values: Values = {}) => trRichIn(catalog, key, values);
