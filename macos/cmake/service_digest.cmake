# Writes the SHA-256 of the network daemon built beside the host into a
# source file: the host trusts only that daemon, as a signing team would.
file(SHA256 "${SERVICE}" digest)
set(content "// Generated from the network daemon at build time.\nextern const char* const kKalventoNetworkServiceDigest;\nconst char* const kKalventoNetworkServiceDigest = \"${digest}\";\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
