# Fails when node_modules is missing or was installed from another lock file.
# Run with -DUI_DIR=<the UI folder>.
file(SHA256 ${UI_DIR}/package-lock.json lock_sha)
set(stamp ${UI_DIR}/node_modules/.tavrel-lock.sha256)
set(installed "")
if(EXISTS ${stamp})
  file(STRINGS ${stamp} installed LIMIT_COUNT 1)
endif()
if(NOT installed STREQUAL lock_sha)
  message(FATAL_ERROR "The web UI's node_modules does not match package-lock.json: run scripts/install-deps")
endif()
