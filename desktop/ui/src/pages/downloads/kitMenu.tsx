// Groups of menu entries as the kit's menu items: each group after the first starts a section.
import { MoreHorizontal } from "lucide-react";
import { DropdownMenu, type MenuItem } from "../../kit/dropdown-menu";
import { tr } from "../../i18n";
import { Button } from "../../kit/button";

export type Entry = { key: string; label: string; run?: () => void; danger?: boolean; checked?: boolean; description?: string; submenu?: Entry[][]; disabled?: boolean; shortcut?: string };

export function menuItems(groups: Entry[][]): MenuItem[] {
  const out: MenuItem[] = [];
  for (const group of groups.filter((g) => g.length > 0))
    group.forEach((e, i) =>
      out.push({
        label: e.label,
        danger: e.danger,
        checked: e.checked,
        type: e.checked !== undefined ? "radio" : undefined,
        description: e.description,
        disabled: e.disabled,
        shortcut: e.shortcut,
        divider: i === 0 && out.length > 0,
        submenu: e.submenu ? menuItems(e.submenu) : undefined,
        onSelect: e.run,
      }),
    );
  return out;
}

// A "more" button with its menu.
export function MoreMenu({ label, groups, side, align }: { label: string; groups: Entry[][]; side?: string; align?: string }) {
  return (
    <DropdownMenu
      aria-label={label}
      side={side}
      align={align ?? "end"}
      items={menuItems(groups)}
      trigger={({ props }) => <Button {...props} size="sm" variant="ghost" aria-label={label} title={tr("更多")} data-more="" icon={<MoreHorizontal size={14} />} />}
    />
  );
}
