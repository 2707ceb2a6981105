import { domainToASCII } from "node:url";
import { describe, expect, it } from "vitest";
import {
  PUBLIC_SUFFIX_COUNTS,
  duplicateKey,
  hostToAscii,
  matchLoginUrls,
  normalizeLoginUrl,
  proximityOf,
  punycodeEncode,
  registrableDomain,
  searchFold,
  urlParts,
  type LoginUrl,
} from "./login_urls";

describe("normalizeLoginUrl", () => {
  it.each([
    ["  github.com/login ", "https://github.com/login"],
    ["localhost:3000", "https://localhost:3000"],
    ["http://intranet.local", "http://intranet.local"],
    ["ftp+x.y://host", "ftp+x.y://host"],
    ["androidapp://com.example.app", "androidapp://com.example.app"],
    ["Android:com.example", "Android:com.example"],
    ["ANDROIDAPP:com.example", "ANDROIDAPP:com.example"],
    ["", ""],
    ["mailto:ana@example.com", "https://mailto:ana@example.com"],
  ])("%j → %j", (input, stored) => expect(normalizeLoginUrl(input)).toBe(stored));
});

describe("host names in ASCII", () => {
  it.each([
    ["\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F", "egbpdaj6bu4bxfgehfvwxn"],
    ["\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"],
    ["\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "ihqwctvzc91f659drss3x8bo0yb"],
    ["Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"],
    ["3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"],
    ["-> $1.00 <-", "-> $1.00 <--"],
  ])("RFC 3492 sample %#", (input, encoded) => expect(punycodeEncode(input)).toBe(encoded));

  it("agrees with the platform's domainToASCII", () => {
    const hosts = ["münchen.de", "MÜNCHEN.DE", "例え.jp", "bücher.example", "straße.de", "ñandú.com.mx", "xn--mnchen-3ya.de", "Example.COM", "cafe\u0301.fr", "日本語.jp", "sub.bücher.example", "a.b.c.example.org"];
    for (const h of hosts) expect(hostToAscii(h), h).toBe(domainToASCII(h));
  });

  it("takes URL parts with ASCII hosts, ports and lower-cased IPv6", () => {
    expect(urlParts("HTTPS://Bücher.Example:8443/A/b?q=1#frag")).toEqual({ protocol: "https:", hostname: "xn--bcher-kva.example", host: "xn--bcher-kva.example:8443", path: "/A/b", query: "?q=1" });
    expect(urlParts("https://[2001:DB8::1]/")?.hostname).toBe("[2001:db8::1]");
    expect(urlParts("not a url")).toBeNull();
  });
});

describe("registrableDomain", () => {
  it("has the built-in list's shape", () => expect(PUBLIC_SUFFIX_COUNTS).toEqual({ country: 172, platform: 42 }));
  it.each([
    ["login.banco.com.mx", "banco.com.mx"],
    ["www.banco.com.mx", "banco.com.mx"],
    ["banco.mx", "banco.mx"],
    ["com.mx", null],
    ["ana.github.io", "ana.github.io"],
    ["pages.ana.github.io", "ana.github.io"],
    ["github.io", null],
    ["a.b.example.co.uk", "example.co.uk"],
    ["  WWW.Example.COM. ", "example.com"],
    ["bücher.example", "xn--bcher-kva.example"],
    ["192.168.1.10", "192.168.1.10"],
    ["[::1]", "[::1]"],
    ["localhost", "localhost"],
    ["", null],
    ["bad host^", null],
  ])("%j → %j", (host, domain) => expect(registrableDomain(host)).toBe(domain));
});

const u = (url: string, match: LoginUrl["match"] = "base-domain"): LoginUrl => ({ url, match });

describe("matchLoginUrls", () => {
  it.each<[string, string, LoginUrl[], object, object]>([
    ["base domain across com.mx subdomains", "https://pagos.banco.com.mx/x", [u("https://login.banco.com.mx")], {}, { matched: true, index: 0, rule: "base-domain" }],
    ["not the same label under the country's own suffix", "https://banco.mx/", [u("https://login.banco.com.mx")], {}, { matched: false, reason: "mismatch" }],
    ["not across github.io users", "https://bob.github.io/", [u("https://ana.github.io/")], {}, { matched: false, reason: "mismatch" }],
    ["same github.io user", "https://ana.github.io/blog", [u("https://ana.github.io/")], {}, { matched: true, index: 0, rule: "base-domain" }],
    ["never blocks another matching entry", "https://mail.example.com/", [u("https://example.com"), u("https://mail.example.com/anything", "never")], {}, { matched: false, reason: "never" }],
    ["never on another host does not block", "https://www.example.com/", [u("https://mail.example.com", "never"), u("https://example.com")], {}, { matched: true, index: 1, rule: "base-domain" }],
    ["host needs the same port", "https://example.com:8443/", [u("https://example.com", "host"), u("https://example.com:8443/z", "host")], {}, { matched: true, index: 1, rule: "host" }],
    ["starts-with", "https://example.com/app/settings?x=1", [u("https://example.com/app/", "starts-with")], {}, { matched: true, index: 0, rule: "starts-with" }],
    ["starts-with on another path", "https://example.com/other", [u("https://example.com/app/", "starts-with")], {}, { matched: false, reason: "mismatch" }],
    ["exact ignores the fragment", "https://example.com/a?b=1#top", [u("https://example.com/a?b=1", "exact")], {}, { matched: true, index: 0, rule: "exact" }],
    ["exact differs by query", "https://example.com/a?b=2", [u("https://example.com/a?b=1", "exact")], {}, { matched: false, reason: "mismatch" }],
    ["http page", "http://example.com/", [u("https://example.com")], {}, { matched: false, reason: "not-https" }],
    ["http localhost without the option", "http://localhost:3000/", [u("http://localhost:3000", "host")], {}, { matched: false, reason: "not-https" }],
    ["http localhost with the option", "http://localhost:3000/", [u("http://localhost:3000", "host")], { allowLocalhostHttp: true }, { matched: true, index: 0, rule: "host" }],
    ["the option does not open other http hosts", "http://example.com/", [u("http://example.com", "host")], { allowLocalhostHttp: true }, { matched: false, reason: "not-https" }],
    ["http entry is skipped", "https://example.com/", [u("http://example.com", "host")], {}, { matched: false, reason: "mismatch" }],
    ["unparsable page", "::nope", [u("https://example.com")], {}, { matched: false, reason: "invalid-url" }],
    ["no urls", "https://example.com/", [], {}, { matched: false, reason: "no-urls" }],
    ["an unparsable entry is skipped, even as never", "https://example.com/", [u("::nope", "never"), u("::nope"), u("https://example.com", "host")], {}, { matched: true, index: 2, rule: "host" }],
    ["IDN host typed in Unicode", "https://xn--bcher-kva.example/", [u("https://bücher.example", "host")], {}, { matched: true, index: 0, rule: "host" }],
  ])("%s", (_name, page, urls, opts, result) => expect(matchLoginUrls(page, urls, opts)).toEqual(result));
});

describe("proximityOf", () => {
  it.each<[string, LoginUrl[], string]>([
    ["https://login.example.com/", [u("https://login.example.com/x")], "exact"],
    ["https://www.example.com/", [u("https://example.com")], "www"],
    ["https://a.login.example.com/", [u("https://login.example.com")], "chain"],
    ["https://pay.example.com/", [u("https://login.example.com")], "sibling"],
    ["https://example.com/", [u("https://shop.example.com"), u("https://www.example.com")], "www"],
  ])("%s", (page, urls, proximity) => expect(proximityOf(page, urls)).toBe(proximity));
});

describe("search folding and duplicate keys", () => {
  it("folds accents and case both ways", () => {
    expect(searchFold("  Árbol Ñandú ")).toBe("arbol nandu");
    expect(searchFold("Cafe\u0301")).toBe(searchFold("café"));
  });
  it("keys a login by its first parsable host and user", () => {
    expect(duplicateKey({ urls: [u("::bad"), u("https://WWW.Example.com/x")], username: "  Ana@Mail.COM " })).toBe("www.example.com\u0000ana@mail.com");
    expect(duplicateKey({ urls: [], username: "" })).toBe("\u0000");
  });
});
