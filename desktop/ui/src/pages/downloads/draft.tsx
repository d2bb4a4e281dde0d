// The next download as the composer holds it: its text and choices, kept outside the page's own
// state so that a key typed redraws the composer alone, not the page and its list of hundreds.
// The page reads it when it adds and writes it when a link comes from elsewhere (the clipboard
// prompt, a sample, a route); the composer on screen draws from it.
import { forwardRef, useEffect, useSyncExternalStore } from "react";
import { commands } from "../../bridge";
import { describeLink, findLinks, usable, withoutPresetToken, type Section } from "../../links";
import { Composer } from "./Composer";
import type { ComposerHandle, ComposerProps, LibraryMatch } from "./composerProps";

const MATCH_MS = 300;

export type DraftState = {
  text: string;
  fromShare: boolean;
  format: string;
  preset: string;
  section: Section | null;
  busy: boolean;
  match: LibraryMatch | null;
};

export type Draft = {
  get: () => DraftState;
  set: (change: Partial<DraftState>) => void;
  subscribe: (fn: () => void) => () => void;
};

export function makeDraft(first: DraftState): Draft {
  let state = first;
  const subscribers = new Set<() => void>();
  return {
    get: () => state,
    set(change) {
      state = { ...state, ...change };
      for (const fn of [...subscribers]) fn();
    },
    subscribe(fn) {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
  };
}

type Props = Pick<ComposerProps, "autoFocus" | "onFormat" | "onSubmit" | "onPaste" | "onPasted" | "onOpenMatch"> & { draft: Draft };

export const DraftComposer = forwardRef<ComposerHandle, Props>(function DraftComposer({ draft, ...rest }, ref) {
  const d = useSyncExternalStore(draft.subscribe, draft.get);
  // The library match of a single link, asked 300 ms after the text last changed.
  useEffect(() => {
    if (draft.get().match) draft.set({ match: null });
    const links = findLinks(withoutPresetToken(d.text));
    if (links.length !== 1 || !usable(describeLink(links[0]))) return;
    let live = true;
    const id = setTimeout(() => {
      commands.libraryFindUrl(links[0]).then(
        (got) => live && draft.set({ match: got && got.id ? got : null }),
        () => {},
      );
    }, MATCH_MS);
    return () => {
      live = false;
      clearTimeout(id);
    };
  }, [d.text, draft]);
  return (
    <Composer
      ref={ref}
      {...rest}
      text={d.text}
      format={d.format}
      preset={d.preset}
      section={d.section}
      busy={d.busy}
      match={d.match}
      fromShare={d.fromShare}
      onText={(text) => draft.set({ text, fromShare: false })}
      onPreset={(preset) => draft.set({ preset })}
      onSection={(section) => draft.set({ section })}
    />
  );
});
