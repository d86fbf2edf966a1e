// A streaming reader of multipart/form-data bodies: the parts' raw file names as the client sent them
// (so a name with a path can be refused rather than silently cut) and their data in pieces.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace webservice {

// The boundary of a "multipart/form-data; boundary=..." content type, or nullopt.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The filename="..." value of a part's headers exactly as sent, or nullopt when the part has none.
std::optional<std::string> disposition_filename(std::string_view part_headers);

class MultipartReader {
 public:
  explicit MultipartReader(const std::string& boundary);

  // Called at each part's start with its file name (nullopt: a plain field).
  std::function<void(const std::optional<std::string>& filename)> on_part_begin;
  // A piece of the current part's data.
  std::function<void(std::string_view data)> on_part_data;
  // The end of the current part.
  std::function<void()> on_part_end;

  // Feeds the next bytes of the body.
  void feed(std::string_view bytes);
  // True once the closing delimiter was read.
  bool done() const { return state_ == State::kDone; }
  // Bytes held back for the next feed: at most kMaxHeaderBytes plus the last feed's bytes in the preamble
  // and part headers, less than the delimiter's length plus two in a part's data.
  size_t buffered() const { return buf_.size(); }

  // Preamble and part headers longer than this end the reading.
  static constexpr size_t kMaxHeaderBytes = 16384;

 private:
  enum class State { kPreamble, kHeaders, kBody, kDone };
  bool step();
  bool give_up_when_too_long();

  std::string first_delimiter_;  // "--boundary"
  std::string delimiter_;        // "\r\n--boundary"
  std::string buf_;
  State state_ = State::kPreamble;
};

}  // namespace webservice
