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
set(MORVALEN_FIREFOX_EXTENSION_ID "companion@morvalen.app")
set(MORVALEN_CHROME_EXTENSION_IDS "hjkmbcnlfeipgaodljbkoemcnbdapfkm")
