// libFuzzer target: an upload's Content-Type and multipart body from a hostile client, fed in pieces.
// Checked: the boundary is short and taken from the header; the parts seen do not depend on how the
// body was cut into reads; a part's data never holds the delimiter; callbacks come in order (begin, data,
// end); the bytes held back stay bounded. Input: byte 0 the read size (0: one read of everything), then
// the Content-Type up to the first line feed, then the body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webservice/multipart.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Part {
  std::optional<std::string> filename;
  std::string data;
  bool ended = false;

  bool operator==(const Part&) const = default;
};

struct Reading {
  std::vector<Part> parts;
  bool done = false;
};

Reading read_body(const std::string& boundary, std::string_view body, size_t piece) {
  Reading r;
  webservice::MultipartReader reader(boundary);
  reader.on_part_begin = [&](const std::optional<std::string>& filename) {
    check(r.parts.empty() || r.parts.back().ended);
    if (filename) check(filename->find('"') == std::string::npos);
    r.parts.push_back(Part{filename, "", false});
  };
  reader.on_part_data = [&](std::string_view d) {
    check(!r.parts.empty() && !r.parts.back().ended && !d.empty());
    r.parts.back().data.append(d);
  };
  reader.on_part_end = [&] {
    check(!r.parts.empty() && !r.parts.back().ended);
    r.parts.back().ended = true;
  };
  bool was_done = false;
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string_view bytes = body.substr(at, piece);
    reader.feed(bytes);
    check(!was_done || reader.done());
    was_done = reader.done();
    r.done = was_done;
    check(reader.buffered() <= webservice::MultipartReader::kMaxHeaderBytes + bytes.size());
    // Inside a part's data only a possible delimiter is held back.
    const bool in_data = !r.done && !r.parts.empty() && !r.parts.back().ended;
    if (in_data) check(reader.buffered() < boundary.size() + 6);
  }
  r.done = reader.done();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t line = text.find('\n');
  const std::string_view content_type = line == std::string_view::npos ? text : text.substr(0, line);
  const std::string_view body = line == std::string_view::npos ? std::string_view() : text.substr(line + 1);

  std::optional<std::string> boundary = webservice::multipart_boundary(content_type);
  if (boundary) {
    check(!boundary->empty() && boundary->size() <= 200);
    check(content_type.find(*boundary) != std::string_view::npos);
  } else {
    boundary = "XyZ";
  }
  webservice::disposition_filename(body);

  const size_t piece = data[0] ? data[0] : (body.empty() ? 1 : body.size());
  const Reading in_pieces = read_body(*boundary, body, piece);
  const std::string delimiter = "\r\n--" + *boundary;
  size_t bytes = 0;
  for (const Part& p : in_pieces.parts) {
    check(p.data.find(delimiter) == std::string::npos);
    bytes += p.data.size();
  }
  check(bytes <= body.size());
  // A body no longer than the header limit never meets it, so how it was cut cannot matter.
  if (body.size() <= webservice::MultipartReader::kMaxHeaderBytes && piece != body.size()) {
    const Reading at_once = read_body(*boundary, body, body.empty() ? 1 : body.size());
    check(at_once.done == in_pieces.done && at_once.parts == in_pieces.parts);
  }
  return 0;
}
