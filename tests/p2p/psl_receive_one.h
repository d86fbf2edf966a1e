// What the PSL receive path does with one datagram: the packet parser, every payload decoder and a live
// session table. Shared by the random-packet test and the libFuzzer target.
#pragma once

#include <span>

#include "p2p/psl_packet.h"
#include "p2p/psl_session.h"

namespace p2p {

inline void receive_one(PslSessionTable& table, std::span<const uint8_t> datagram) {
  PslPacket packet;
  // A datagram the parser rejects stops here, so the decoders and the session table only ever see
  // packets that parsed.
  if (!psl_parse_packet(datagram, packet)) return;
  const std::span<const uint8_t> p = packet.payload;
  PslDataPayload data;
  // Every decoder below gets the same payload whatever the header type says, and each result is
  // discarded: the point is to run each decoder over arbitrary bytes.
  psl_decode_data_payload(packet.header.flags, p, data);
  psl_decode_id_payload(packet.header.flags, p);
  PslReliableHeader reliable;
  std::span<const uint8_t> message;
  // The header's random-ID flag is passed on as a bool, so the same bytes are read with or without
  // it, as the datagram decides.
  psl_decode_reliable(p, (packet.header.flags & PSL_FLAG_RANDOM_ID) != 0, reliable, message);
  PslLanSearch search;
  psl_decode_lan_search(p, search);
  PslSearchReply reply;
  psl_decode_search_reply(p, reply);
  PslLogin login;
  psl_decode_login(p, login);
  PslLoginReply login_reply;
  psl_decode_login_reply(packet.header.type, p, login_reply);
  PslHello hello;
  psl_decode_hello(p, hello);
  Ipv4Address wan;
  psl_decode_hello_reply(p, wan);
  std::string uid;
  psl_decode_query_device(p, uid);
  PslQueryReply query;
  // This decoder's behaviour depends on the message type, so both query-reply types are tried on
  // the same payload.
  for (uint16_t type : {MSG_QUERY_DEVICE_ACK, MSG_QUERY_DEVICE_ACK_OLD1}) psl_decode_query_reply(type, p, query);
  PslConnectRequest connect;
  psl_decode_connect_request(p, connect);
  PslPunchTo punch;
  psl_decode_punch_to(p, punch);
  PslKnock knock;
  psl_decode_knock(p, knock);
  PslKnockReply knock_reply;
  psl_decode_knock_reply(p, knock_reply);
  PslRelayRequest relay_request;
  psl_decode_relay_request(p, relay_request);
  PslRelayReply relay_reply;
  psl_decode_relay_reply(p, relay_reply);
  PslRelayEstablished established;
  psl_decode_relay_established(p, established);
  PslCapability capability;
  psl_decode_capability_query(p, capability);
  psl_decode_capability_reply(p, capability);
  PslRequestAck request_ack;
  psl_decode_request_ack(p, request_ack);
  // The size check comes first because this call takes a bare pointer into the datagram.
  if (datagram.size() >= PSL_HEADER_SIZE) psl_packet_size_from_header(datagram.data());
  // The table is always given the same fixed sender.
  table.on_packet(packet, Ipv4Address{0xC0A80114, 50000});
}

}  // namespace p2p
