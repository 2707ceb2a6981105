import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { person, team } from "../orgs/people_fixture";

vi.setConfig({ testTimeout: 120_000, hookTimeout: 60_000 });

let service: TestService;
beforeAll(async () => {
  service = await startTestService();
});
afterAll(async () => {
  await service?.close();
});

const hostile = (orgId: string, body: Record<string, unknown>) => service.control("POST", `/__control/orgs/${orgId}/audit`, body);

describe("the log's ends, the service's own check and the exports", () => {
  it("reports the head the chain verifier pins, the break of a tampered event, and exports what the filters keep", async () => {
    const ana = await person(service);
    const { orgId, vaultId } = await team(ana);
    const teams = ana.d.client.teams;
    await teams.setRotationPolicy(orgId, 90);
    // A device name that a spreadsheet would run as a formula.
    await hostile(orgId, { mode: "forge", actorUserId: ana.id.userId, type: "item.code_copied", vaultId, actorDeviceId: '=HYPERLINK("http://x","y")' });

    const verdict = await ana.d.client.auditChain.verify(orgId);
    if (verdict.state !== "verified") throw new Error(`chain ${verdict.state}`);
    const ends = await teams.auditHeads(orgId);
    expect(ends.head).toEqual({ seq: verdict.head!.seq, eventId: verdict.head!.eventId, hash: verdict.head!.hash, serverTs: verdict.head!.serverTs });
    expect(ends.tail).toMatchObject({ seq: 1 });
    expect(await teams.verifyAudit(orgId)).toEqual({ valid: true, checked: ends.head!.seq, brokenAtSeq: null });

    const to = new Date(Date.now() + 60_000).toISOString();
    const { exportId } = await teams.exportAudit(orgId, { format: "csv", from: new Date(0).toISOString(), to, type: "item.code_copied" });
    const ready = await teams.getAuditExport(orgId, exportId);
    expect(ready).toMatchObject({ exportId, status: "ready", url: expect.stringMatching(new RegExp(`^${service.url}/`)) });
    const csv = await (await fetch(ready.url!)).text();
    const rows = csv.trim().split("\r\n");
    expect(rows[0]).toBe("seq,serverTs,type,source,actorUserId,actorDeviceId,vaultId,itemId,targetUserId,hash");
    expect(rows).toHaveLength(2);
    expect(rows[1]).toContain(`,item.code_copied,member,${ana.id.userId},"'=HYPERLINK(""http://x"",""y"")",${vaultId},`);

    const whole = await teams.exportAudit(orgId, { format: "json", from: new Date(0).toISOString(), to });
    const json = (await (await fetch((await teams.getAuditExport(orgId, whole.exportId)).url!)).json()) as { events: { seq: number }[] };
    expect(json.events.map((e) => e.seq)).toEqual(Array.from({ length: ends.head!.seq }, (_, i) => i + 1));

    await hostile(orgId, { mode: "tamper", seq: 2 });
    expect(await teams.verifyAudit(orgId)).toMatchObject({ valid: false, brokenAtSeq: 2 });

    // An export address elsewhere is not handed on, whatever its scheme.
    for (const url of ["https://files.example.net/bitacora.csv", "javascript:alert(1)", `${service.url.replace("http://", "http://user:pw@")}/files/x`]) {
      await hostile(orgId, { mode: "export-url", url });
      await expect(teams.getAuditExport(orgId, exportId)).rejects.toMatchObject({ code: "INVALID_INPUT" });
    }
    await expect(teams.exportAudit(orgId, { format: "csv", from: to, to: new Date(0).toISOString() })).rejects.toMatchObject({ status: 400 });
  });
});
