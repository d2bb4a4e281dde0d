// Picks for batch actions: an ordered list of ids, and the rules of a click on a tile.
export type ClickMods = { shift: boolean; command: boolean };

// The picks after a click, and whether the click selects the item instead.
export function clickPicks(
  ids: number[],
  picks: number[],
  anchor: number | undefined,
  target: number,
  mods: ClickMods,
  picking: boolean,
): { picks: number[]; anchor: number; select: boolean } {
  const from = anchor === undefined ? -1 : ids.indexOf(anchor);
  const to = ids.indexOf(target);
  if (mods.shift && from >= 0 && to >= 0) {
    const [a, b] = from <= to ? [from, to] : [to, from];
    const more = ids.slice(a, b + 1).filter((id) => !picks.includes(id));
    return { picks: [...picks, ...more], anchor: anchor!, select: false };
  }
  if (mods.command || picking) return { picks: togglePick(picks, target), anchor: target, select: false };
  return { picks, anchor: target, select: true };
}

export function togglePick(picks: number[], id: number): number[] {
  return picks.includes(id) ? picks.filter((p) => p !== id) : [...picks, id];
}

// Where an arrow or Home/End key moves from `at` in a grid of `columns`.
export function moveIndex(key: string, at: number, count: number, columns: number): number | undefined {
  let next: number;
  switch (key) {
    case "ArrowLeft":
      next = at - 1;
      break;
    case "ArrowRight":
      next = at + 1;
      break;
    case "ArrowUp":
      next = at - columns;
      break;
    case "ArrowDown":
      next = at + columns;
      break;
    case "Home":
      next = 0;
      break;
    case "End":
      next = count - 1;
      break;
    default:
      return undefined;
  }
  return next >= 0 && next < count ? next : undefined;
}
