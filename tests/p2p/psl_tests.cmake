# PSL layer: packet codec and scrambler, sessions and channels, and a fuzz sweep of received packets;
# login and set-up decisions; the kit's sockets and threads over loopback.
mirevale_add_tests(p2p_psl_tests
  SOURCES psl_packet_test.cpp psl_session_test.cpp psl_fuzz_test.cpp psl_login_test.cpp psl_api_test.cpp
  LIBS mirevale_p2p)
