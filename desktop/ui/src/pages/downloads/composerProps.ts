// What the link input takes from the page and hands back, in a module of its own so that the
// input and its bar of choices share the types without importing each other.
import type { Section } from "../../links";
import type { LibraryMatch } from "../../bridge";

export type { LibraryMatch };

export type ComposerProps = {
  text: string;
  format: string;
  preset: string;
  section: Section | null;
  busy: boolean;
  match: LibraryMatch | null;
  fromShare: boolean;
  autoFocus?: boolean;
  onText: (text: string) => void;
  onFormat: (key: string) => void;
  onPreset: (name: string) => void;
  onSection: (section: Section | null) => void;
  onSubmit: () => void;
  onPaste: () => void;
  onPasted: (text: string) => boolean;
  onOpenMatch: (id: number) => void;
};

export type ComposerHandle = { focus: () => void };
