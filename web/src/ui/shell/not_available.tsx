import type { ComponentType } from "react";

import { EmptyState, PageHead } from "../kit";

/** Stands in for a screen that a later release brings; the route, its guard and its redirects already hold. */
export function NotAvailable(props: { title: string }) {
  return (
    <section className="mv-notyet">
      <PageHead title={props.title} />
      <EmptyState icon="clock" title="Aún no disponible" text="Esta pantalla llegará en una próxima versión de Morvalen." />
    </section>
  );
}

export type AreaPages = Readonly<Record<string, ComponentType>>;

/** An area's pages where each is still the stand-in, titled. */
export function notYet(titles: Readonly<Record<string, string>>): AreaPages {
  return Object.fromEntries(Object.entries(titles).map(([key, title]) => [key, () => <NotAvailable title={title} />]));
}
