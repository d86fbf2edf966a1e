# PSL layer: packet header, scrambler and message payloads; session table and channels; login and set-up
# decisions; the sender rules.
set(PSL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/psl_packet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/psl_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/psl_login.cpp
  ${CMAKE_CURRENT_LIST_DIR}/psl_senders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/psl_api.cpp
)
