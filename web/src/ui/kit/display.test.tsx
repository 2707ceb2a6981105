// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { Avatar, CodeDisplay, CountdownRing, ICON_NAMES, Icon, LivePeriodBar, OtpCodeCard, PeriodBar, SafetyNumber, WordList, clockTimers, secondsLeft } from ".";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("code display", () => {
  it.each([
    ["12345", "12345", "1 2 3 4 5"],
    ["123456", "123 456", "1 2 3 4 5 6"],
    ["1234567", "123 4567", "1 2 3 4 5 6 7"],
    ["12345678", "1234 5678", "1 2 3 4 5 6 7 8"],
    ["7KQ2M", "7KQ2M", "7 K Q 2 M"],
  ])("%s reads as %s", (code, shown, label) => {
    render(<CodeDisplay code={code} />);
    const el = screen.getByRole("img");
    expect(el.textContent).toBe(shown);
    expect(el.getAttribute("aria-label")).toBe(label);
  });

  it.each([
    [{}, "••• •••", "Código no visible"],
    [{ maskText: "— — —", maskLabel: "Código no visible: solo en móvil" }, "— — —", "Código no visible: solo en móvil"],
  ])("a masked code shows the mask and never the digits (%j)", (extra, shown, label) => {
    render(<CodeDisplay code="987654" masked {...extra} />);
    const el = screen.getByRole("img");
    expect(el.textContent).toBe(shown);
    expect(el.getAttribute("aria-label")).toBe(label);
    expect(document.body.innerHTML).not.toContain("987");
  });
});

describe("avatar", () => {
  // h = h × 31 + code unit as unsigned 32 bits; the last rows overflow 2^31 and would pick another tint if signed.
  it.each([
    ["", "indigo", "?"],
    ["a", "lucero", "A"],
    ["b", "lavender", "B"],
    ["Ana", "amber", "A"],
    ["Microsoft", "green", "M"],
    ["g", "neutral", "G"],
    ["ñandú", "amber", "Ñ"],
    ["GitHub", "red", "G"],
    ["Banco Azteca", "blue", "B"],
  ])("%j is tinted %s with the initial %s", (name, tint, initial) => {
    render(<Avatar name={name} />);
    const el = document.querySelector(".mv-avatar")!;
    expect(el.className).toContain(`mv-avatar--${tint}`);
    expect(el.textContent).toBe(initial);
  });

  it.each([
    [28, "8px"],
    [32, "9px"],
    [34, "10px"],
    [36, "10px"],
    [38, "10px"],
    [40, "11px"],
    [44, "12px"],
    [56, "16px"],
    [100, "27px"],
    [48, "12.96px"],
  ])("size %i has radius %s", (size, radius) => {
    render(<Avatar name="Ana" size={size} />);
    expect((document.querySelector(".mv-avatar") as HTMLElement).style.borderRadius).toBe(radius);
  });

  it("a circle is fully round and the given text replaces the initial", () => {
    render(<Avatar name="Ana" text="AB" size={40} circle />);
    const el = document.querySelector(".mv-avatar") as HTMLElement;
    expect(el.style.borderRadius).toBe("50%");
    expect(el.textContent).toBe("AB");
  });
});

describe("icons", () => {
  it("has the 56 names; a titled icon is announced, an untitled one hidden", () => {
    expect(ICON_NAMES).toHaveLength(56);
    render(
      <>
        <Icon name="shield" title="Protegido" />
        <Icon name="copy" />
      </>,
    );
    expect(screen.getByRole("img", { name: "Protegido" })).toBeTruthy();
    expect(document.querySelectorAll("svg[aria-hidden='true']")).toHaveLength(1);
  });
});

describe("timers", () => {
  it("seconds left and the labels of the ring and the period bar", () => {
    expect(secondsLeft(59_999, 30)).toBe(1);
    expect(secondsLeft(60_000, 30)).toBe(30);
    render(
      <>
        <CountdownRing seconds={5} />
        <PeriodBar seconds={23} />
        <PeriodBar seconds={4} />
      </>,
    );
    const timers = screen.getAllByRole("timer");
    expect(timers.map((t) => t.getAttribute("aria-label"))).toEqual([
      "5 segundos restantes",
      "Los códigos cambian en 20 s",
      "Los códigos cambian en 4 s",
    ]);
    expect(timers[0]!.className).toContain("mv-ring--warn");
  });

  it("a card's live ring and the live period bar follow the one shared clock, which stops with them", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_699_999_990_500); // 20 s left of a 30 s period, 50 s of a 60 s one
    const renders = vi.fn();
    const Card = () => {
      renders();
      return <OtpCodeCard issuer="GitHub" account="" code="123456" liveTimer period={60} />;
    };
    const view = render(
      <>
        <Card />
        <LivePeriodBar period={30} />
      </>,
    );
    const labels = () => screen.getAllByRole("timer").map((t) => t.getAttribute("aria-label"));
    expect(labels()).toEqual(["50 segundos restantes", "Los códigos cambian en 20 s"]);
    await act(async () => vi.advanceTimersByTime(16_000));
    expect(labels()).toEqual(["34 segundos restantes", "Los códigos cambian en 4 s"]);
    expect(screen.getAllByRole("timer")[1]!.className).toContain("mv-timebar--warn");
    expect(renders).toHaveBeenCalledTimes(1);
    expect(clockTimers()).toBe(1);
    view.unmount();
    expect(clockTimers()).toBe(0);
  });
});

describe("OTP code card", () => {
  const base = { issuer: "GitHub", account: "ana@example.com", code: "123456", kind: "totp", secondsLeft: 12 };

  it.each([
    ["visible", {}, "1 2 3 4 5 6", null, "Copiar código de GitHub"],
    ["with the next code", { nextCode: "654321" }, "1 2 3 4 5 6", "sig. 654 321", "Copiar código de GitHub"],
    ["hidden", { hidden: true }, "Código oculto", "Toca para ver", "Mostrar código de GitHub"],
    ["hidden, revealed", { hidden: true, revealed: true }, "1 2 3 4 5 6", null, "Copiar código de GitHub"],
    ["mobile only", { mobileOnly: true }, "Código no visible: solo en móvil", "Ábrelo en tu teléfono", null],
    ["under an integrity alert", { integrityAlert: true }, "Código no visible: bloqueado", "Bloqueado", null],
    ["HOTP", { kind: "hotp", counter: 4 }, "1 2 3 4 5 6", null, "Generar siguiente código de GitHub"],
  ])("%s", (_name, extra, codeLabel, hint, action) => {
    render(<OtpCodeCard {...base} {...extra} />);
    expect(document.querySelector(".mv-code")!.getAttribute("aria-label")).toBe(codeLabel);
    expect(document.querySelector(".mv-otp__hint:not(.mv-otp__hint--empty)")?.textContent ?? null).toBe(hint);
    const buttons = screen.queryAllByRole("button");
    expect(buttons.map((b) => b.getAttribute("aria-label"))).toEqual(action ? [action] : []);
  });

  it("compact and grid modes spell the next code out and the tap hint", () => {
    render(<OtpCodeCard {...base} nextCode="654321" mode="grid" />);
    expect(document.querySelector(".mv-otp__hint")!.textContent).toBe("siguiente 654 321");
    cleanup();
    render(<OtpCodeCard {...base} hidden mode="compact" />);
    expect(document.querySelector(".mv-otp__hint")!.textContent).toBe("Toca para mostrar");
  });

  it.each(["grid", "expanded"] as const)("a %s card has the same lines with the next code as without it, so the grid does not move", (mode) => {
    const lines = (extra: object) => {
      render(<OtpCodeCard {...base} {...extra} mode={mode} />);
      const out = [...document.querySelector(".mv-otp__codecol")!.children].map((c) => c.tagName);
      cleanup();
      return out;
    };
    expect(lines({})).toEqual(lines({ nextCode: "654321" }));
  });

  it("the alert line, the HOTP counter line, badges and at most three tags", () => {
    render(<OtpCodeCard {...base} integrityAlert="Cambió la llave" pending vaultName="Trabajo" tags={["a", "b", "c", "d", "e"]} />);
    expect(screen.getByText("Cambió la llave")).toBeTruthy();
    expect(screen.getByText("Sin sincronizar")).toBeTruthy();
    expect(screen.getByText("Trabajo")).toBeTruthy();
    expect(document.querySelectorAll(".mv-tag:not(.mv-tag--more)")).toHaveLength(3);
    expect(screen.getByLabelText("2 etiquetas más").textContent).toBe("+2");
    cleanup();
    render(<OtpCodeCard {...base} integrityAlert />);
    expect(screen.getByText("Datos alterados: no aplicamos este cambio")).toBeTruthy();
    cleanup();
    render(<OtpCodeCard {...base} kind="hotp" counter={7} />);
    expect(screen.getByText("Contador 7")).toBeTruthy();
  });

  it("copying shows «Copiado» for 1.5 s; a copy handler answering false shows nothing", async () => {
    vi.useFakeTimers();
    const onCopy = vi.fn(() => true);
    render(<OtpCodeCard {...base} onCopy={onCopy} />);
    // A click on the card itself runs the main action.
    await act(async () => fireEvent.click(document.querySelector(".mv-otp__issuer")!));
    expect(onCopy).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "Código de GitHub copiado" }).textContent).toBe("Copiado");
    await act(async () => vi.advanceTimersByTime(1499));
    expect(screen.queryByRole("button", { name: "Código de GitHub copiado" })).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.getByRole("button", { name: "Copiar código de GitHub" })).toBeTruthy();
    cleanup();
    render(<OtpCodeCard {...base} onCopy={() => false} />);
    await act(async () => fireEvent.click(screen.getByRole("button")));
    expect(screen.getByRole("button", { name: "Copiar código de GitHub" })).toBeTruthy();
  });

  it("HOTP runs the next handler once at a time", async () => {
    let finish: () => void = () => undefined;
    const onNext = vi.fn(() => new Promise<void>((r) => (finish = r)));
    render(<OtpCodeCard {...base} kind="hotp" onNext={onNext} />);
    const button = screen.getByRole("button", { name: "Generar siguiente código de GitHub" });
    await act(async () => fireEvent.click(button));
    await act(async () => fireEvent.click(document.querySelector(".mv-otp__issuer")!));
    expect(onNext).toHaveBeenCalledTimes(1);
    expect((button as HTMLButtonElement).disabled).toBe(true);
    await act(async () => finish());
    expect((button as HTMLButtonElement).disabled).toBe(false);
  });

  it("the ring: not for HOTP nor when blocked; the shared style shows one only off the 30 s period", () => {
    const rings = (extra: object) => {
      render(<OtpCodeCard {...base} {...extra} />);
      const n = document.querySelectorAll(".mv-ring").length;
      cleanup();
      return n;
    };
    expect([rings({}), rings({ kind: "hotp" }), rings({ integrityAlert: true }), rings({ timerStyle: "shared" }), rings({ timerStyle: "shared", period: 60 })]).toEqual([1, 0, 0, 0, 1]);
  });

  it("with an opener the head opens the code, the body still copies; the menu opens from its button, a right click and Shift+F10", async () => {
    const onOpen = vi.fn();
    const onCopy = vi.fn();
    const onMenu = vi.fn();
    render(<OtpCodeCard {...base} onOpen={onOpen} onCopy={onCopy} onMenu={onMenu} />);
    fireEvent.click(document.querySelector(".mv-otp__account")!);
    fireEvent.click(screen.getByRole("button", { name: "Abrir GitHub" }));
    expect(onOpen).toHaveBeenCalledTimes(2);
    expect(onCopy).not.toHaveBeenCalled();
    await act(async () => {
      fireEvent.click(document.querySelector(".mv-otp__body")!);
    });
    expect(onCopy).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Acciones de GitHub" }));
    fireEvent.contextMenu(document.querySelector(".mv-otp")!, { clientX: 40, clientY: 50 });
    fireEvent.keyDown(document.querySelector(".mv-otp")!, { key: "F10", shiftKey: true });
    expect(onMenu).toHaveBeenCalledTimes(3);
    expect(onMenu.mock.calls[1]![0]).toEqual({ x: 40, y: 50 });
  });
});

describe("safety number and words", () => {
  it("groups digits by five, dropping the rest, and labels blocks and words", () => {
    render(
      <>
        <SafetyNumber digits="12345 67890-11111x2" />
        <WordList words={["casa", "perro", "luna"]} />
      </>,
    );
    expect([...document.querySelectorAll(".mv-safety__block")].map((b) => b.textContent)).toEqual(["12345", "67890", "11111", "2"]);
    expect(screen.getByRole("img", { name: "Número de seguridad: 1 2 3 4 5, 6 7 8 9 0, 1 1 1 1 1, 2" })).toBeTruthy();
    expect(screen.getByRole("list", { name: "Código de verificación: casa, perro, luna" })).toBeTruthy();
  });
});
