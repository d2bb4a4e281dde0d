// The tools section of the details: convert, subtitles and trim.
import type { DetailsApi } from "./details";
import type { Asset } from "./query";

export function Tools(_: { item: Asset; api: DetailsApi }) {
  return null;
}
