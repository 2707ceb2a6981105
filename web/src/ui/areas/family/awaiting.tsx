// A member who accepted and waits for someone to confirm them: their own safety number with each person who can.
import { useEffect, useState } from "react";

import type { PublicIdentity } from "../../../sdk/crypto";
import type { OrgMemberView } from "../../../sdk/orgs";
import { safetyNumber } from "../../../sdk/trust";
import { Card, SafetyNumber, Skeleton } from "../../kit";
import { useClient } from "../../shell/providers";
import { memberPub } from "./org_data";
import { personName } from "./people";

/** Own safety number with one other person, as the shared panels show it. */
function OwnNumber(props: { other: PublicIdentity | null }) {
  const client = useClient();
  const [digits, setDigits] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void client.trust.self().then((self) => {
      if (live && self && props.other) setDigits(safetyNumber(self, props.other));
    });
    return () => {
      live = false;
    };
  }, [client, props.other]);
  return digits ? <SafetyNumber digits={digits} /> : <Skeleton rows={2} />;
}

/** One card per person who can confirm the user, asking which of them will when there are several. */
export function OwnNumberCards(props: { verifiers: readonly OrgMemberView[] }) {
  return (
    <>
      {props.verifiers.length > 1 ? <p className="mv-muted">¿Quién te va a verificar?</p> : null}
      {props.verifiers.map((o) => (
        <Card key={o.userId} title="Tu número de seguridad">
          <p>{"Muéstrale este número a " + personName(o.email)}</p>
          <OwnNumber other={memberPub(o)} />
          <p className="mv-muted">{personName(o.email) + " ve exactamente lo mismo cuando te confirma."}</p>
          <p className="mv-muted">Háganlo en persona o en una llamada, nunca por chat o correo.</p>
        </Card>
      ))}
    </>
  );
}
