// What the tour borrows from pages built beside it: the speech-recognition setup and the AI page's
// configuration write flow. Until those land here the tour's rows for them show what they can
// without them; at merge these two names point at the real ones.
import type { ReactNode } from "react";

export type SpeechRow = { line: ReactNode; tone?: string; end?: ReactNode; bar?: ReactNode } | undefined;

export function useSpeechRow(): SpeechRow {
  return undefined;
}

export const writeClientConfig: ((client: string) => Promise<boolean>) | undefined = undefined;
