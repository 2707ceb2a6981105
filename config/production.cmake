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
set(MORVALEN_UPDATE_ENDPOINT "${MORVALEN_WEB_ORIGIN}/desktop/updates/latest.json")
