// Streaming multipart/form-data reader.
#include "webservice/multipart.h"

#include <cctype>

namespace webservice {

namespace {

// Lowercases byte by byte without changing the length, so an index found in the copy points at the
// same byte of the original text. Both parsers below depend on this, because they search the
// lowercased copy and then cut from the original.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  std::string lc = lower(content_type);
  // rfind at position 0 is a prefix test, so the type must start with multipart/form-data in any
  // case.
  if (lc.rfind("multipart/form-data", 0) != 0) return std::nullopt;
  size_t at = lc.find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  // 9 is the length of "boundary=". The value is cut from the original text, so the boundary keeps
  // its case. For "multipart/form-data; boundary=AbC; x=1", b starts at "AbC; x=1" and ends as
  // "AbC".
  std::string_view b = content_type.substr(at + 9);
  if (!b.empty() && b.front() == '"') {
    b.remove_prefix(1);
    size_t end = b.find('"');
    // A quoted boundary with no closing quote is refused rather than read to the end of the
    // header.
    if (end == std::string_view::npos) return std::nullopt;
    b = b.substr(0, end);
  } else {
    size_t end = b.find_first_of("; \t");
    if (end != std::string_view::npos) b = b.substr(0, end);
  }
  // An empty boundary or one longer than 200 bytes gives nullopt, which also bounds the length of
  // both delimiters the reader builds.
  if (b.empty() || b.size() > 200) return std::nullopt;
  return std::string(b);
}

std::optional<std::string> disposition_filename(std::string_view part_headers) {
  std::string lc = lower(part_headers);
  size_t line = lc.find("content-disposition:");
  if (line == std::string::npos) return std::nullopt;
  size_t end_of_line = lc.find("\r\n", line);
  size_t at = lc.find("filename=\"", line);
  // Only a filename inside the Content-Disposition line counts. A filename=" found after that
  // line's CRLF belongs to a later header, so the result is nullopt.
  if (at == std::string::npos || (end_of_line != std::string::npos && at > end_of_line)) return std::nullopt;
  // 10 is the length of filename=". The value keeps its original case and runs to the next quote,
  // with nothing unescaped.
  size_t start = at + 10;
  size_t close = part_headers.find('"', start);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(part_headers.substr(start, close - start));
}

MultipartReader::MultipartReader(const std::string& boundary)
    : first_delimiter_("--" + boundary), delimiter_("\r\n--" + boundary) {}

void MultipartReader::feed(std::string_view bytes) {
  // Once the closing delimiter has been read, or the reader gave up, further bytes are ignored and
  // not buffered.
  if (state_ == State::kDone) return;
  buf_.append(bytes);
  // step returns true only after it has moved to a state that may make progress on bytes already
  // held, so one feed can deliver several whole parts.
  while (step()) {
  }
}

// Headers and preamble are short; a body that keeps them growing is not read further.
bool MultipartReader::give_up_when_too_long() {
  // Past the cap the reader ends as done and drops its buffer, so done() turns true with no
  // closing delimiter. The result is always false, so step waits for more bytes otherwise.
  if (buf_.size() > kMaxHeaderBytes) {
    state_ = State::kDone;
    buf_.clear();
  }
  return false;
}

// One step of the state machine; false when more bytes are needed.
bool MultipartReader::step() {
  switch (state_) {
    case State::kPreamble: {
      size_t at = buf_.find(first_delimiter_);
      // Two bytes after the delimiter are needed to tell the closing "--" from a line break. With
      // boundary "xyz" found at 0, that means at least 7 bytes.
      if (at == std::string::npos || buf_.size() < at + first_delimiter_.size() + 2) return give_up_when_too_long();
      size_t after = at + first_delimiter_.size();
      if (buf_.compare(after, 2, "--") == 0) {
        state_ = State::kDone;
        return false;
      }
      buf_.erase(0, after + 2);  // the delimiter and its line break
      state_ = State::kHeaders;
      return true;
    }
    case State::kHeaders: {
      size_t end = buf_.find("\r\n\r\n");
      if (end == std::string::npos) return give_up_when_too_long();
      // The header block is passed with its last CRLF, so every header line, the last one
      // included, ends in CRLF for disposition_filename.
      std::optional<std::string> name = disposition_filename(std::string_view(buf_).substr(0, end + 2));
      buf_.erase(0, end + 4);
      state_ = State::kBody;
      // The callback runs after the state has moved to kBody and the headers have been erased from
      // the buffer.
      if (on_part_begin) on_part_begin(name);
      return true;
    }
    case State::kBody: {
      size_t at = buf_.find(delimiter_);
      if (at == std::string::npos) {
        // Everything except a possible start of the delimiter is data.
        if (buf_.size() >= delimiter_.size()) {
          // Keeps the delimiter's length minus one byte, since a delimiter split across feeds
          // could start there. With boundary "xyz" the delimiter is 7 bytes, so a 10-byte buffer
          // emits 4 bytes and keeps 6.
          size_t keep = delimiter_.size() - 1;
          if (on_part_data) on_part_data(std::string_view(buf_).substr(0, buf_.size() - keep));
          buf_.erase(0, buf_.size() - keep);
        }
        return false;
      }
      if (buf_.size() < at + delimiter_.size() + 2) {
        // The delimiter's last two bytes are still to come; what lies before it is data already.
        if (at > 0 && on_part_data) on_part_data(std::string_view(buf_).substr(0, at));
        // The buffer now starts with the delimiter, so the next step finds it at 0 and emits no
        // data twice.
        buf_.erase(0, at);
        return false;
      }
      if (at > 0 && on_part_data) on_part_data(std::string_view(buf_).substr(0, at));
      // The part ends before the check for "--", so the last part gets on_part_end too.
      if (on_part_end) on_part_end();
      size_t after = at + delimiter_.size();
      if (buf_.compare(after, 2, "--") == 0) {
        state_ = State::kDone;
        buf_.clear();
        return false;
      }
      buf_.erase(0, after + 2);
      state_ = State::kHeaders;
      return true;
    }
    case State::kDone: return false;
  }
  return false;
}

}  // namespace webservice
