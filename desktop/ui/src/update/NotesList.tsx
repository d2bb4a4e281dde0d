// Release-note lines as a bulleted list, each line's bold topic in bold.
import { splitBold } from "../notes";

export function NotesList({ lines }: { lines: string[] }) {
  return (
    <ul className="cp-notes">
      {lines.map((line, i) => (
        <li key={i}>{splitBold(line).map((r, j) => (r.bold ? <b key={j}>{r.text}</b> : <span key={j}>{r.text}</span>))}</li>
      ))}
    </ul>
  );
}
