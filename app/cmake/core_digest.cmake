# Writes the SHA-256 of the core executable built beside the app into a source
# file, so the app knows which core it ships with. NAME picks another
# constant for another program (the host's trusted network daemon).
if(NOT NAME)
  set(NAME kKalventoExpectedCoreDigest)
endif()
file(SHA256 "${CORE}" digest)
set(content "// Generated from an executable at build time.\nextern const char* const ${NAME};\nconst char* const ${NAME} = \"${digest}\";\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
