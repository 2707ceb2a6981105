# The "local" profile: every service is the local account service on the loopback name.
include(${CMAKE_CURRENT_LIST_DIR}/production.cmake)
set(MORVALEN_API_ORIGIN "http://localhost:8787")
set(MORVALEN_WS_ORIGIN "ws://localhost:8787")
set(MORVALEN_COGNITO_ORIGIN "http://localhost:8787")
set(MORVALEN_PWNED_ORIGIN "http://localhost:8787")
set(MORVALEN_FASTMAIL_ORIGIN "http://localhost:8787")
set(MORVALEN_ATTACHMENTS_ORIGIN "http://localhost:8787")
set(MORVALEN_WEB_ORIGIN "http://localhost:8787")
set(MORVALEN_UPDATE_ENDPOINT "${MORVALEN_WEB_ORIGIN}/desktop/updates/latest.json")
# The store identifiers plus the unpacked test extension of tests/integration/browser_extension/extension.
set(MORVALEN_CHROME_EXTENSION_IDS "${MORVALEN_CHROME_EXTENSION_IDS},pnmlpdlocbcmpcmpeholfldebjacplld")
