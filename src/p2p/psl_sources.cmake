# PSL layer: packet header, scrambler and message payloads; session table and channels.
set(PSL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/psl_packet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/psl_session.cpp
)
