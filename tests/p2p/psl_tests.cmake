# PSL layer: packet codec and scrambler, sessions and channels, and a fuzz sweep of received packets;
# login and set-up decisions; the sender rules; the kit's sockets and threads over loopback.
mirevale_add_tests(p2p_psl_tests
  SOURCES psl_packet_test.cpp psl_session_test.cpp psl_fuzz_test.cpp psl_login_test.cpp psl_senders_test.cpp
          psl_api_test.cpp
  LIBS mirevale_p2p)

# The kit against the P2P service simulator, the PSL client tool and psl-forge (sim/p2p-service, added
# later by the top-level list, which is why the dependency names the targets without checking them).
mirevale_add_tests(p2p_psl_service_tests
  SOURCES psl_service_test.cpp
  LIBS mirevale_p2p
  PROPERTIES LABELS integration TIMEOUT 120)
add_dependencies(p2p_psl_service_tests p2p-service psl-client psl-forge)
