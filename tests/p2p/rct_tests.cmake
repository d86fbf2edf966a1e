mirevale_add_tests(p2p_rct_tests
  SOURCES rct_packet_test.cpp rct_channel_test.cpp rct_link_test.cpp rct_api_test.cpp rct_psl_test.cpp
  LIBS mirevale_p2p)
