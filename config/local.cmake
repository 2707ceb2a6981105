# The "local" profile: every service is the local account service on the loopback name; its object
# store of attachments has a port of its own (server.ts --objects-port 8788).
include(${CMAKE_CURRENT_LIST_DIR}/production.cmake)
set(MORVALEN_API_ORIGIN "http://localhost:8787")
set(MORVALEN_WS_ORIGIN "ws://localhost:8787")
set(MORVALEN_COGNITO_ORIGIN "http://localhost:8787")
set(MORVALEN_PWNED_ORIGIN "http://localhost:8787")
set(MORVALEN_FASTMAIL_ORIGIN "http://localhost:8787")
set(MORVALEN_ATTACHMENTS_ORIGIN "http://localhost:8788")
set(MORVALEN_WEB_ORIGIN "http://localhost:8787")
# The local service's test key (web/fake-service/local_config_key.pem signs with it).
set(MORVALEN_CONFIG_KEY_ID "local-test-1")
set(MORVALEN_CONFIG_KEY_SPKI "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEwJX_dmbIQofKcz4xQDe5fLAENMo_IWApsi5EcFXTCboFerPtInYOVeP9bFIaXDdg2FA0CW5kwCIpfakZpYOOew")
set(MORVALEN_UPDATE_ENDPOINT "${MORVALEN_WEB_ORIGIN}/desktop/updates/latest.json")
# The store identifiers plus the unpacked test extension of tests/integration/browser_extension/extension.
set(MORVALEN_CHROME_EXTENSION_IDS "${MORVALEN_CHROME_EXTENSION_IDS},pnmlpdlocbcmpcmpeholfldebjacplld")
