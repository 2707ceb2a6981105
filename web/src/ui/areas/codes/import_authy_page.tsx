// Leaving Authy, which has no export: the steps, and a checklist of services moved so far.
import { useState } from "react";
import { useNavigate } from "react-router";

import { normalizeSearch } from "../../../sdk/codes";
import { Badge, Button, Checkbox, PageHead, TextField } from "../../kit";
import { useClient } from "../../shell/providers";
import { useCodesData } from "./data";
import { authyServices, setAuthyServices, type AuthyService } from "./import_flow";

export const AUTHY_TEXTS = {
  title: "Salir de Authy",
  lead: "Authy no deja exportar. Mueve cada cuenta una por una; tardas 1 minuto por servicio.",
  progress: "Tu avance",
  moved: (k: number, n: number) => `${k} de ${n} movidas`,
  empty: "Agrega tus servicios",
  field: "Servicio que tienes en Authy",
} as const;

const key = (name: string) => normalizeSearch(name).trim();

export function AuthyGuidePage() {
  const client = useClient();
  const data = useCodesData(client);
  const navigate = useNavigate();
  const [services, setServices] = useState<AuthyService[]>(() => authyServices());
  const [name, setName] = useState("");
  const issuers = new Set(data.entries.map((e) => key(e.item.issuer)));
  const moved = (s: AuthyService) => s.done || issuers.has(key(s.name));
  const update = (next: AuthyService[]) => {
    setServices(next);
    setAuthyServices(next);
  };
  const add = () => {
    const n = name.trim();
    if (n === "" || services.some((s) => s.name.toLowerCase() === n.toLowerCase())) return;
    update([...services, { name: n, done: false }]);
    setName("");
  };
  const k = services.filter(moved).length;

  return (
    <section className="cd-import" aria-labelledby="cd-authy-title">
      <PageHead title={<span id="cd-authy-title">{AUTHY_TEXTS.title}</span>} back={{ to: "/herramientas/importar-exportar", label: "Importar y exportar" }} />
      <p>{AUTHY_TEXTS.lead}</p>
      <ol className="cd-import__guide">
        <li>Entra al servicio y abre «Seguridad» o «Verificación en dos pasos».</li>
        <li>
          Elige <strong>reconfigurar la app de autenticación</strong>; te mostrará un QR nuevo.
        </li>
        <li>Escanéalo con Morvalen y confirma con el código.</li>
        <li>Solo cuando todo esté aquí, borra la cuenta en Authy.</li>
      </ol>
      <section aria-labelledby="cd-authy-progress">
        <h2 id="cd-authy-progress" className="cd-subtitle">
          {AUTHY_TEXTS.progress}
        </h2>
        <p role="status">{services.length > 0 ? AUTHY_TEXTS.moved(k, services.length) : AUTHY_TEXTS.empty}</p>
        <ul className="cd-import__entries">
          {services.map((s) => (
            <li key={s.name} className="cd-import__entry">
              <Checkbox label={s.name} checked={moved(s)} onChange={(on) => update(services.map((x) => (x === s ? { ...x, done: on } : x)))} />{" "}
              <Badge tone={moved(s) ? "success" : "neutral"}>{moved(s) ? "Movida" : "Pendiente"}</Badge>
            </li>
          ))}
        </ul>
        <form
          className="cd-import__add"
          onSubmit={(e) => {
            e.preventDefault();
            add();
          }}
        >
          <TextField label={AUTHY_TEXTS.field} value={name} onChange={(e) => setName(e.target.value)} />
          <Button type="submit" variant="secondary">
            Agregar
          </Button>
        </form>
      </section>
      <Button variant="primary" icon="camera" onClick={() => navigate("/codigos/agregar")}>
        Escanear el siguiente QR
      </Button>
    </section>
  );
}
