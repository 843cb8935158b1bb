# Writes the SHA-256 of the core executable built beside the app into a source
# file, so the app knows which core it ships with.
file(SHA256 "${CORE}" digest)
set(content "// Generated from the core executable at build time.\nextern const char* const kKalventoExpectedCoreDigest;\nconst char* const kKalventoExpectedCoreDigest = \"${digest}\";\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
