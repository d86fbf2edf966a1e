// The streaming multipart reader: raw file names, data split anywhere, several parts.
#include "webservice/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two parts under boundary XyZ. The file part's data holds "\r\n--Xy", the start of a delimiter
// that then breaks off, so a reader must hold those bytes back and release them later as data.
const std::string kBody =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
    "hello\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"../x\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"
    "line1\r\n--Xy not yet\r\nline2\r\n"
    "--XyZ--\r\n";

struct Seen {
  std::vector<std::string> names;
  std::vector<std::string> data;
};

// Feeds the body in slices of piece bytes, with the last slice shorter. A part without a file name
// is recorded as "<field>", data goes to the latest part, and "<end>" marks where on_part_end
// came.
Seen read_in_pieces(size_t piece) {
  Seen seen;
  webservice::MultipartReader reader("XyZ");
  reader.on_part_begin = [&](const std::optional<std::string>& name) {
    seen.names.push_back(name.value_or("<field>"));
    seen.data.emplace_back();
  };
  reader.on_part_data = [&](std::string_view d) { seen.data.back() += d; };
  reader.on_part_end = [&] { seen.data.back() += "<end>"; };
  for (size_t i = 0; i < kBody.size(); i += piece) reader.feed(std::string_view(kBody).substr(i, piece));
  EXPECT_TRUE(reader.done());
  return seen;
}

// Sizes 1 and 2 split every delimiter, and 4096 passes the body whole. The file name stays "../x"
// as sent, and the line break before each delimiter belongs to the delimiter, not to the data.
TEST(Multipart, PartsAndRawFileNamesWhateverThePieces) {
  for (size_t piece : {1u, 2u, 7u, 64u, 4096u}) {
    Seen seen = read_in_pieces(piece);
    EXPECT_EQ(seen.names, (std::vector<std::string>{"<field>", "../x"})) << piece;
    EXPECT_EQ(seen.data, (std::vector<std::string>{"hello<end>", "line1\r\n--Xy not yet\r\nline2<end>"})) << piece;
  }
}

// The media type matches without regard to case. A quoted boundary loses its quotes, and later
// parameters are ignored.
TEST(Multipart, BoundaryOfTheContentType) {
  EXPECT_EQ(webservice::multipart_boundary("multipart/form-data; boundary=----abc"), "----abc");
  EXPECT_EQ(webservice::multipart_boundary("Multipart/Form-Data; boundary=\"a b\"; x=1"), "a b");
  EXPECT_EQ(webservice::multipart_boundary("application/x-www-form-urlencoded"), std::nullopt);
  EXPECT_EQ(webservice::multipart_boundary("multipart/form-data"), std::nullopt);
}

}  // namespace

namespace {

TEST(Multipart, EndlessPartHeadersAreNotReadFurther) {
  webservice::MultipartReader reader("XyZ");
  bool began = false;
  reader.on_part_begin = [&](const std::optional<std::string>&) { began = true; };
  reader.feed("--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n");
  EXPECT_FALSE(reader.done());
  // Each line is 112 bytes, so the loop offers about 112 KB. The reader must report done within
  // that without ever beginning a part.
  for (int i = 0; i < 1000 && !reader.done(); ++i) reader.feed("X-Filler: " + std::string(100, 'x') + "\r\n");
  EXPECT_TRUE(reader.done());
  EXPECT_FALSE(began);
}

}  // namespace

namespace {

// A body that stops inside a delimiter ("\r\n--XyZ" without its line break): the data before it was data
// whatever the reads were, and only the delimiter's bytes are held back.
TEST(Multipart, DataBeforeAnUnfinishedDelimiterIsPassedOnWhateverThePieces) {
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" +
                           std::string(5000, 'd') + "\r\n--XyZ";
  for (size_t piece : {7u, 5000u, 100000u}) {
    webservice::MultipartReader reader("XyZ");
    std::string got;
    reader.on_part_data = [&](std::string_view d) { got += d; };
    for (size_t i = 0; i < body.size(); i += piece) reader.feed(std::string_view(body).substr(i, piece));
    EXPECT_EQ(got, std::string(5000, 'd')) << piece;
    EXPECT_EQ(reader.buffered(), std::string("\r\n--XyZ").size()) << piece;
    // No "--" or line break follows the last delimiter, so it is unfinished and the reader is not
    // done.
    EXPECT_FALSE(reader.done());
  }
}

}  // namespace
