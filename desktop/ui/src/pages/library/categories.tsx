// Categories on the library page: the details' category field.
import { useEffect, useState } from "react";
import { callCommand, errorText } from "../../bridge";
import { tr } from "../../i18n";
import { refreshCategories, useStore } from "../../store";
import { showToast } from "../../toast";
import type { Asset } from "./query";

export function CategoryField({ item }: { item: Asset }) {
  const categories = useStore((s) => s.categories);
  const [value, setValue] = useState(item.category_id ? String(item.category_id) : "");
  useEffect(() => setValue(item.category_id ? String(item.category_id) : ""), [item.id, item.category_id]);
  return (
    <select
      aria-label={tr("分类")}
      value={value}
      onChange={(e) => {
        const next = e.target.value;
        setValue(next);
        callCommand("asset_set_category", { ids: [item.id], cat: next ? Number(next) : null }).then(
          () => refreshCategories(),
          (error) => showToast(tr("没有放进分类"), errorText(error)),
        );
      }}
    >
      {categories.map((c) => (
        <option key={c.id} value={String(c.id)}>
          {c.name}
        </option>
      ))}
      <option value="">{tr("未分类")}</option>
    </select>
  );
}
