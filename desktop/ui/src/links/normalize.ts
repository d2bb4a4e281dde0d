// A web link from what a person typed or pasted: a full address stays as it is, a bare host with
// an optional path gets https in front; anything else is no link.
const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//;
const BARE_HOST = /^[\p{L}\p{N}_-]+(?:\.[\p{L}\p{N}_-]+)+(?:[/:?#]|$)/u;

export function normalizeLink(input: string): string | undefined {
  const text = input.trim();
  if (!text || /\s/.test(text)) return undefined;
  let candidate: string;
  if (SCHEME.test(text)) candidate = text;
  else if (BARE_HOST.test(text)) candidate = `https://${text}`;
  else return undefined;
  try {
    const url = new URL(candidate);
    if (!["http:", "https:", "ftp:"].includes(url.protocol) || !url.hostname.includes(".")) return undefined;
  } catch {
    return undefined;
  }
  return candidate;
}
