// Welcome, sign-in and registration, and the public documents.
import { notYet } from "../../shell/not_available";

export const pages = notYet({
  welcome: "Bienvenida",
  register: "Crear cuenta",
  registerPassword: "Contraseña maestra",
  registerVerify: "Verifica tu correo",
  registerRecovery: "Recuperación",
  registerKit: "Kit de recuperación",
  registerPasskey: "Passkey",
  registerFirstCode: "Tu primer código",
  signIn: "Iniciar sesión",
  recoverKit: "Usar mi kit de recuperación",
  privacy: "Aviso de privacidad",
  downloads: "Descargar apps",
  terms: "Términos",
});
