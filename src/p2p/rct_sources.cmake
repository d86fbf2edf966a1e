set(RCT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/rct_packet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rct_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rct_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rct_psl.cpp
)
