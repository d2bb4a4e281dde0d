import { tr } from "../i18n";

export function Offline({ error }: { error: string }) {
  return (
    <div className="cp-offline" role="alert">
      <p className="cp-offline-title">{tr("Klipso 的后台没有响应")}</p>
      <p>{tr("退出 Klipso 再打开一次试试。还是不行的话，把下面这行字发给我们。")}</p>
      <pre className="cp-offline-error">
        <code>{error}</code>
      </pre>
    </div>
  );
}
