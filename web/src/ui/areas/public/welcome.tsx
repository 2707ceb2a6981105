import { Link, Navigate, useLocation, useNavigate, useSearchParams } from "react-router";

import { Button, Icon, LogoMark, type IconName } from "../../kit";
import { PRODUCT } from "../../product";
import { HOME_PATH } from "../../shell/paths";
import { useSession } from "../../shell/providers";
import { useWide } from "./onboarding";

const POINTS: { icon: IconName; title: string; text: string }[] = [
  { icon: "key", title: "Todos tus códigos 2FA en un lugar", text: "GitHub, tu banco, Steam… se generan aquí y se sincronizan entre tus dispositivos." },
  { icon: "lock", title: "Ni nosotros podemos verlos", text: "Tu contraseña maestra los cifra antes de salir de tu dispositivo. Guardamos una caja sellada." },
  { icon: "users", title: "Si pierdes el acceso, tu gente te ayuda", text: "Recupera tu cuenta con un kit impreso o con personas de confianza." },
];

const LEAD = "Tus códigos de verificación en dos pasos, respaldados y cifrados, en tu teléfono, la web y el navegador.";

/** `paso` 1 to 3; anything else is the first slide. */
export function slideOf(paso: string | null): number {
  return paso === "1" || paso === "2" || paso === "3" ? Number(paso) : 1;
}

export function Welcome() {
  const { status } = useSession();
  const wide = useWide();
  const location = useLocation();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  if (status === "unlocked") return <Navigate to={HOME_PATH} replace />;
  const keep = { state: location.state };

  if (wide) {
    return (
      <div className="mv-welcome">
        <section className="mv-welcome__hero">
          <div className="mv-onb__brand">
            <LogoMark size={48} />
            <span className="mv-onb__word mv-welcome__word">{PRODUCT.name}</span>
          </div>
          <h1 className="mv-welcome__tagline">{PRODUCT.tagline}</h1>
          <p className="mv-welcome__lead">{LEAD}</p>
          <p className="mv-welcome__web">
            <span className="mv-mono">{PRODUCT.webHost}</span> · <Link to="/descargas">Descargar apps</Link>
          </p>
          <div className="mv-welcome__actions">
            <Button variant="primary" size="lg" onClick={() => navigate("/crear-cuenta")}>
              Crear cuenta
            </Button>
            <Button variant="secondary" size="lg" onClick={() => navigate("/iniciar-sesion", keep)}>
              Ya tengo cuenta
            </Button>
          </div>
        </section>
        <ul className="mv-welcome__points">
          {POINTS.map((p) => (
            <li key={p.title} className="mv-welcome__point">
              <span className="mv-welcome__icon">
                <Icon name={p.icon} size={22} />
              </span>
              <h2 className="mv-welcome__pointtitle">{p.title}</h2>
              <p className="mv-welcome__pointtext">{p.text}</p>
            </li>
          ))}
        </ul>
      </div>
    );
  }

  const slide = slideOf(params.get("paso"));
  const point = POINTS[slide - 1]!;
  const go = (n: number) => navigate(`/bienvenida?paso=${n}`, { replace: true, state: location.state });
  return (
    <div className="mv-welcome mv-welcome--narrow">
      <div className="mv-onb__brand">
        <LogoMark size={32} />
        <span className="mv-onb__word">{PRODUCT.name}</span>
      </div>
      <section className="mv-welcome__slide" aria-roledescription="diapositiva" aria-label={`Paso ${slide} de 3`}>
        <span className="mv-welcome__icon mv-welcome__icon--lg">
          <Icon name={point.icon} size={32} />
        </span>
        <h1 className="mv-welcome__pointtitle">{point.title}</h1>
        <p className="mv-welcome__pointtext">{point.text}</p>
      </section>
      <ol className="mv-welcome__dots">
        {[1, 2, 3].map((n) => (
          <li key={n}>
            <button
              type="button"
              className={n === slide ? "mv-welcome__dot mv-welcome__dot--on" : "mv-welcome__dot"}
              aria-label={`Paso ${n} de 3`}
              aria-current={n === slide ? "step" : undefined}
              onClick={() => go(n)}
            />
          </li>
        ))}
      </ol>
      <div className="mv-welcome__actions">
        {slide > 1 ? (
          <Button variant="ghost" onClick={() => go(slide - 1)}>
            Atrás
          </Button>
        ) : null}
        <Button variant="secondary" onClick={() => navigate("/iniciar-sesion", keep)}>
          Ya tengo cuenta
        </Button>
        {slide < 3 ? (
          <Button variant="primary" onClick={() => go(slide + 1)}>
            Siguiente
          </Button>
        ) : (
          <Button variant="primary" onClick={() => navigate("/crear-cuenta")}>
            Crear cuenta
          </Button>
        )}
      </div>
      <Link className="mv-welcome__android" to="/descargas">
        Descargar la app para Android
      </Link>
    </div>
  );
}
