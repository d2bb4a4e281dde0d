// View preferences: one JSON value per name in the web view's local storage under "klipso3:".
// Storage that cannot be written or read leaves the value in memory for the page's life.
const PREFIX = "klipso3:";
const OLD_PREFIX = "klipso2:";
const memory = new Map<string, unknown>();

function storage(): Storage | undefined {
  return (globalThis as { localStorage?: Storage }).localStorage;
}

export function readPref<T>(name: string, fallback: T): T {
  try {
    const text = storage()!.getItem(PREFIX + name);
    if (text === null) return memory.has(name) ? (memory.get(name) as T) : fallback;
    return JSON.parse(text) as T;
  } catch {
    return memory.has(name) ? (memory.get(name) as T) : fallback;
  }
}

export function writePref(name: string, value: unknown): void {
  memory.set(name, value);
  try {
    storage()!.setItem(PREFIX + name, JSON.stringify(value));
    memory.delete(name);
  } catch {
    // kept in memory
  }
}

const MOVED: [string, string][] = [
  ["obSeen", "onboarded"],
  ["ob", "ob"],
  ["sideOff", "sideOff"],
];

// Once per profile: the earlier prefix's entries that are still wanted, copied as stored.
export function migratePrefs(): void {
  try {
    const s = storage()!;
    if (s.getItem(PREFIX + "migrated") !== null) return;
    for (const [from, to] of MOVED) {
      const old = s.getItem(OLD_PREFIX + from);
      if (old !== null && s.getItem(PREFIX + to) === null) s.setItem(PREFIX + to, old);
    }
    s.setItem(PREFIX + "migrated", "1");
  } catch {
    // a storage that refuses ends the migration
  }
}
