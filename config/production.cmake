# Deployment settings of the production build.
set(MORVALEN_API_ORIGIN "https://api.morvalen.app")
set(MORVALEN_WS_ORIGIN "wss://realtime.morvalen.app")
set(MORVALEN_COGNITO_ORIGIN "https://cognito-idp.us-east-1.amazonaws.com")
set(MORVALEN_PWNED_ORIGIN "https://api.pwnedpasswords.com")
set(MORVALEN_FASTMAIL_ORIGIN "https://api.fastmail.com")
set(MORVALEN_ATTACHMENTS_ORIGIN "https://morvalen-attachments.s3.us-east-1.amazonaws.com")
set(MORVALEN_WEB_ORIGIN "https://morvalen.app")
set(MORVALEN_MAKER "Orvendal Works")
set(MORVALEN_TAGLINE "Tus códigos y contraseñas, cifrados de extremo a extremo")
# The companion browser extension.
set(MORVALEN_FIREFOX_EXTENSION_ID "companion-extension@morvalen.desktop")
# The two Chromium-store identifiers (Chrome Web Store, Edge Add-ons), comma-separated.
set(MORVALEN_CHROME_EXTENSION_IDS "hjkmbcnlfeipgaodljbkoemcnbdapfkm,odpmcfkmbhgnjoeieflkjiabdpcgalkn")
# The update signer's minisign public key file, as its standard base64 text.
set(MORVALEN_UPDATE_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTlDMDY0QkM2REM0MUE2QQpSV1JxR3NSdHZHVEFxUUloV0V5UWZTSWdqdmhRcmZuQUNVU2tlY2lXS2dxTW5OcG1PaDl5czBYNQo=")
# The platform configuration's signing key that the client pins: its id and its P-256 public key
# (SPKI DER, base64url).
set(MORVALEN_CONFIG_KEY_ID "desktop-2026")
set(MORVALEN_CONFIG_KEY_SPKI "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEVoO-HgKJDyLNiMXUW2CgbvTOBgo07U4kAcvN2Ca-oEQR3kvBtkZO-l7I6eFRSC_Tbg7BcVhnQeDAR5Ji7i7TEA")
set(MORVALEN_UPDATE_ENDPOINT "${MORVALEN_WEB_ORIGIN}/desktop/updates/latest.json")
