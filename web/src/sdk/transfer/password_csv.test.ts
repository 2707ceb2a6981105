import { describe, expect, it } from "vitest";
import { parseCsv, readCsv, writeCsv } from "./csv";
import { parseEnvFile } from "./env_file";
import { detectCsvSource, readPasswordCsv, splitUrlCell } from "./password_csv";

describe("CSV rows", () => {
  it.each([
    ["byte-order mark, CR LF, quoted comma", '\ufeffa,"b,c"\r\nd,e\r\n', [["a", "b,c"], ["d", "e"]]],
    ["doubled quotes and a quoted line break", '"say ""hi""","one\r\ntwo"\n', [['say "hi"', "one\r\ntwo"]]],
    ["CR alone ends a row; blank lines are dropped", "a\r\rb\n\n,\n", [["a"], ["b"], ["", ""]]],
    ["a leading blank is kept, quoted or not", '" x", y,z \n', [[" x", " y", "z "]]],
    ["a trailing comma gives an empty last cell; no final line break", "a,", [["a", ""]]],
    ["a quote inside an unquoted cell is text", 'a"b,c', [['a"b', "c"]]],
  ])("%s", (_name, text, rows) => {
    expect(parseCsv(text)).toEqual(rows);
  });

  it.each([
    // One stray opening quote used to take every later row, passwords and all, into one cell.
    ["an unterminated quote", 'h1,h2\nA,"pw1\nB,pw2\r\n\nC,"multi\nline"\nD,pw4', [[1, ["h1", "h2"]], [3, ["B", "pw2"]], [5, ["C", "multi\nline"]], [7, ["D", "pw4"]]], [{ line: 2, reason: "stray-quote" }]],
    ["a quote that never closes", 'A,1\nB,"2\nC,3', [[1, ["A", "1"]], [3, ["C", "3"]]], [{ line: 2, reason: "unterminated-quote" }]],
    // Two stray quotes would make a "field" of the rows between them; what follows the second gives it away.
    ["a closing quote followed by text", 'A,"x\nB,y\nC,"z\nD,w\n', [[2, ["B", "y"]], [4, ["D", "w"]]], [{ line: 1, reason: "stray-quote" }, { line: 3, reason: "unterminated-quote" }]],
    ["a bad field after a good multi-line one", 'A,"uno\ndos",x"\nB,"\u00f1"y\nC,z', [[1, ["A", "uno\ndos", 'x"']], [4, ["C", "z"]]], [{ line: 3, reason: "stray-quote" }]],
  ])("%s is one invalid record; the others keep their cells and lines", (_name, text, records, invalid) => {
    const r = readCsv(text);
    expect(r.records.map((x) => [x.line, x.cells])).toEqual(records);
    expect(r.invalid).toEqual(invalid);
  });

  it("writes what it reads back, quoting only where a reader would split or trim", () => {
    const rows = [["plain", "a,b", 'q"q', " lead", "trail ", "two\nlines", "cr\rx", ""]];
    const text = writeCsv(rows);
    expect(text).toBe('plain,"a,b","q""q"," lead","trail ","two\nlines","cr\rx",\r\n');
    expect(parseCsv(text)).toEqual(rows);
    expect(writeCsv([["a"], ["b"]])).toBe("a\r\nb\r\n");
  });
});

describe("password CSV sources", () => {
  it("reads Chromium's export: leading blank kept, multi-line note, http warning, host as missing title", () => {
    const text =
      "name,url,username,password,note\n" +
      'Banco,https://banco.example.mx/login,ana@example.com," abre sesame","línea uno\nlínea dos"\n' +
      ",http://router.example.net:8080/,admin,r0uter,\n";
    const read = readPasswordCsv(text);
    expect(read.format).toBe("chrome");
    expect(read.skipped).toEqual([]);
    expect(read.rows).toEqual([
      {
        row: 2, title: "Banco", username: "ana@example.com", password: " abre sesame", urls: [{ url: "https://banco.example.mx/login", match: "base-domain" }],
        notes: "línea uno\nlínea dos", totp: null, folderPath: [], favorite: false, tags: [], reprompt: false, warnings: [],
      },
      {
        row: 4, title: "router.example.net", username: "admin", password: "r0uter", urls: [{ url: "http://router.example.net:8080/", match: "base-domain" }],
        notes: "", totp: null, folderPath: [], favorite: false, tags: [], reprompt: false, warnings: ["http"],
      },
    ]);
  });

  it("numbers rows by the line they start on and reports a record with a stray quote, keeping the rest", () => {
    const text = 'name,url,username,password,note\nA,https://a.example,u," p1","nota\nlarga"\n\nB,https://b.example,u,"p2\nC,https://c.example,u,p3,\n';
    const read = readPasswordCsv(text);
    expect(read.rows.map((r) => [r.row, r.title, r.password])).toEqual([[2, "A", " p1"], [6, "C", "p3"]]);
    expect(read.skipped).toEqual([{ row: 5, reason: "invalid" }]);
    // A header that cannot be read gives no columns.
    expect(readPasswordCsv('name,"url\nA,b\n')).toMatchObject({ header: [], rows: [], skipped: [{ row: 1, reason: "invalid" }] });
  });

  it("reads a generic file only through a mapping", () => {
    const text = "Sitio;x,Clave,Usuario,Dirección,Carpeta\nCorreo,s3cr3t,luis,mail.example.org,Trabajo / Equipo / Uno / Dos\n";
    expect(readPasswordCsv(text)).toMatchObject({ format: "generic", rows: [] });
    const read = readPasswordCsv(text, { mapping: { title: 0, password: 1, username: 2, url: 3, folder: 4, totp: 9 } });
    expect(read.rows).toEqual([
      expect.objectContaining({ row: 2, title: "Correo", username: "luis", password: "s3cr3t", urls: [{ url: "https://mail.example.org", match: "base-domain" }], totp: null, folderPath: ["Trabajo", "Equipo", "Uno"] }),
    ]);
  });

  it("skips a card of a Bitwarden file as not-login and imports its logins with folder, flags and host rules", () => {
    const text =
      "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n" +
      "Bancos/MX,1,card,Visa,,,0,,,,\n" +
      'Bancos/MX,true,Login,Nómina,,,sí,"^https?://(www\\.)?nomina\\.example\\.com$\nhttps://nomina.example.com/app",eva,pw,JBSWY3DPEHPK3PXP\n';
    const read = readPasswordCsv(text);
    expect(read.format).toBe("bitwarden");
    expect(read.skipped).toEqual([{ row: 2, reason: "not-login" }]);
    expect(read.rows).toHaveLength(1);
    expect(read.rows[0]).toMatchObject({
      row: 3, title: "Nómina", folderPath: ["Bancos", "MX"], favorite: true, reprompt: true, totp: "JBSWY3DPEHPK3PXP",
      urls: [{ url: "https://www.nomina.example.com", match: "host" }, { url: "https://nomina.example.com/app", match: "base-domain" }],
      warnings: ["totp", "regex-converted"],
    });
  });

  it("skips LastPass secure notes, 1Password archived items and rows with nothing in them", () => {
    const lastpass = "url,username,password,totp,extra,name,grouping,fav\nhttp://sn,,,,clave del buzón,Buzón,Casa,0\nhttps://a.example,u,p,,nota,A,Casa\\Cuentas,1\n,,,,,,,\n";
    expect(readPasswordCsv(lastpass)).toMatchObject({
      format: "lastpass",
      skipped: [{ row: 2, reason: "secure-note" }, { row: 4, reason: "empty" }],
      rows: [{ row: 3, title: "A", notes: "nota", folderPath: ["Casa", "Cuentas"], favorite: true }],
    });
    const onepassword = "title,url,username,password,otpauth,favorite,archived,tags,notes\nViejo,,,x,,,1,,\nNuevo,,,y,,,0,\"trabajo; casa,viaje\",\n";
    expect(readPasswordCsv(onepassword)).toMatchObject({ format: "onepassword", skipped: [{ row: 2, reason: "archived" }], rows: [{ row: 3, tags: ["trabajo", "casa", "viaje"] }] });
  });

  it.each([
    ["Bitwarden and Chrome columns", "name,url,username,password,folder,favorite,type,notes,fields,reprompt,login_uri,login_username,login_password,login_totp", "bitwarden"],
    ["LastPass and Chrome columns", "url,username,password,totp,extra,name,grouping,fav", "lastpass"],
    ["1Password and LastPass columns", "title,url,username,password,otpauth,favorite,archived,tags,notes,totp,extra,name,grouping,fav", "onepassword"],
    ["Chrome's four columns, any case and blanks", " Name ,URL,UserName,PASSWORD", "chrome"],
    ["three of Chrome's columns", "name,url,username", "generic"],
  ])("a header with %s is read as %s", (_name, header, source) => {
    expect(detectCsvSource(header.split(","))).toBe(source);
  });

  it("reads a header matching two sources the way the precedence names", () => {
    const text = "name,url,username,password,note,title,otpauth,favorite,archived,tags,notes\nCruzado,https://x.example,u,p,de chrome,Título,,,0,,de 1password\n";
    expect(readPasswordCsv(text).rows[0]).toMatchObject({ title: "Título", notes: "de 1password" });
  });

  it("splits a URL cell at line breaks and before further full addresses only", () => {
    expect(splitUrlCell("https://a.example/x, https://b.example\nc.example/?q=1,2 ,ftp://d.example")).toEqual(["https://a.example/x", "https://b.example", "c.example/?q=1,2", "ftp://d.example"]);
    const many = Array.from({ length: 25 }, (_, i) => `https://s${i}.example`).join("\n");
    expect(readPasswordCsv(`name,url,username,password\nX,"${many}",,p\n`).rows[0]!.urls).toHaveLength(20);
  });
});

describe(".env files", () => {
  it("reports an unterminated quote and still reads the lines after it", () => {
    const text = 'A=1\nTOKEN="abc\nexport B = dos # comentario\nC=\'x # no es comentario\'\n';
    const r = parseEnvFile(text);
    expect(r.issues).toEqual([{ line: 2, name: "TOKEN", reason: "unterminated" }]);
    expect(r.entries).toEqual([
      { name: "A", value: "1", line: 1 },
      { name: "B", value: "dos", line: 3 },
      { name: "C", value: "x # no es comentario", line: 4 },
    ]);
  });

  it("joins quoted lines, decodes escapes in double quotes and keeps the last of a repeated name", () => {
    const text = '\ufeff# cabecera\r\nKEY="uno\\n\\"dos\\"\r\n tres  "\r\nKEY=otra\rRAW=\'a\\nb\'\nBAD NAME=1\nnoequals\n9X=2\nE=\nL=' + "x".repeat(1025) + "\nB.b-c_=`t`\n";
    const r = parseEnvFile(text);
    expect(r.entries).toEqual([
      { name: "KEY", value: "otra", line: 4 },
      { name: "RAW", value: "a\\nb", line: 5 },
      { name: "B.b-c_", value: "t", line: 11 },
    ]);
    expect(r.issues).toEqual([
      { line: 2, name: "KEY", reason: "duplicate" },
      { line: 6, reason: "invalid-name" },
      { line: 7, reason: "no-equals" },
      { line: 8, reason: "invalid-name" },
      { line: 9, name: "E", reason: "empty" },
      { line: 10, name: "L", reason: "too-long" },
    ]);
    expect(parseEnvFile('K="a\n b "\n').entries).toEqual([{ name: "K", value: "a\n b ", line: 1 }]);
    // A quote on a later line followed by more text is that line's own, not this value's end.
    expect(parseEnvFile('A="abc\nB="def"\nC=3 # c\n')).toEqual({
      entries: [{ name: "B", value: "def", line: 2 }, { name: "C", value: "3", line: 3 }],
      issues: [{ line: 1, name: "A", reason: "unterminated" }],
    });
    expect(parseEnvFile('PEM="-----BEGIN\nMIIB==\n-----END" # clave\nX=1\n').entries).toEqual([{ name: "PEM", value: "-----BEGIN\nMIIB==\n-----END", line: 1 }, { name: "X", value: "1", line: 4 }]);
    expect(parseEnvFile("K=1\nK=\n").entries).toEqual([]);
  });
});
