// Firmware image trailer check and the firmware directory listing.
#include "webservice/firmware_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/log.h"
#include "base/text.h"

namespace webservice {

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len) {
  // zlib's crc32 is this standard CRC; fed in pieces it continues where it stopped.
  while (len > 0) {
    // zlib takes its length as uInt, so a long buffer goes in pieces of at most 2^30 bytes, each
    // call continuing the previous CRC.
    uInt piece = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
    crc = static_cast<uint32_t>(::crc32(crc, data, piece));
    data += piece;
    len -= piece;
  }
  return crc;
}

bool firmware_trailer_ok(const uint8_t trailer[kFirmwareTrailerSize], uint32_t crc) {
  if (std::memcmp(trailer + 4, kFirmwareMagic.data(), kFirmwareMagic.size()) != 0) return false;
  uint32_t stored = static_cast<uint32_t>(trailer[0]) | static_cast<uint32_t>(trailer[1]) << 8 |
                    static_cast<uint32_t>(trailer[2]) << 16 | static_cast<uint32_t>(trailer[3]) << 24;
  return stored == crc;
}

int check_crc32(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    base::logf("Cannot Open Input %s file\n", path);
    return -1;
  }
  struct stat st {};
  uint8_t trailer[kFirmwareTrailerSize];
  // A file shorter than 32 bytes, or whose last 32 bytes cannot all be read, fails here.
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kFirmwareTrailerSize) ||
      pread(fd, trailer, sizeof trailer, st.st_size - static_cast<off_t>(kFirmwareTrailerSize)) !=
          static_cast<ssize_t>(sizeof trailer)) {
    ::close(fd);
    return -1;
  }
  // Checking the magic first avoids hashing the body of a file that carries no trailer.
  if (std::memcmp(trailer + 4, kFirmwareMagic.data(), kFirmwareMagic.size()) != 0) {
    ::close(fd);
    return -1;
  }
  // For a 1,000,032-byte file the body is 1,000,000 bytes: fifteen 65,536-byte reads, then 16,960.
  const off_t body = st.st_size - static_cast<off_t>(kFirmwareTrailerSize);
  std::vector<uint8_t> buf(65536);
  uint32_t crc = 0;
  off_t done = 0;
  while (done < body) {
    size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buf.size()), body - done));
    ssize_t n = pread(fd, buf.data(), want, done);
    // A read error or early end of file stops the loop; done != body below then rejects the image.
    if (n <= 0) break;
    crc = crc32_update(crc, buf.data(), static_cast<size_t>(n));
    done += n;
  }
  ::close(fd);
  // Decoded only for the log line; the verdict comes from firmware_trailer_ok.
  uint32_t stored = static_cast<uint32_t>(trailer[0]) | static_cast<uint32_t>(trailer[1]) << 8 |
                    static_cast<uint32_t>(trailer[2]) << 16 | static_cast<uint32_t>(trailer[3]) << 24;
  base::logf("len:%d, CRC32:%08X, %08X\n", static_cast<long long>(done), stored, crc);
  if (done != body) return -1;
  return firmware_trailer_ok(trailer, crc) ? 0 : -1;
}

std::string format_file_list(const std::string& dir, std::vector<FileEntry> files, int mode) {
  // Names compare bytewise, so "B" sorts before "a"; the caller's vector is untouched.
  std::sort(files.begin(), files.end(), [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
  std::string out;
  // Any nonzero mode yields the bare name list, unescaped; an empty mode-0 list is
  // {"dirpath":"...","file":[]}.
  if (mode == 0) {
    out += "{\"dirpath\":\"" + base::json_escape(dir) + "\",\"file\":[";
    for (size_t i = 0; i < files.size(); ++i) {
      if (i) out += ',';
      out += "[\"" + base::json_escape(files[i].name) + "\",\"" + std::to_string(files[i].size) + "\",\"" +
             files[i].time + "\"]";
    }
    out += "]}";
  } else {
    for (size_t i = 0; i < files.size(); ++i) {
      if (i) out += ',';
      out += files[i].name;
    }
  }
  return out;
}

int getfwupdatefile(std::string& reply, const std::string& dir, int mode, const std::string& pattern) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (mkdir(dir.c_str(), 0777) != 0) return -1;
    d = opendir(dir.c_str());
    if (d == nullptr) return -1;
  }
  std::vector<FileEntry> files;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW, symlinks fail S_ISREG, so links, directories (including . and ..)
    // and entries that vanish are skipped.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!pattern.empty() && name.find(pattern) == std::string::npos) continue;
    struct tm t {};
    localtime_r(&st.st_mtime, &t);
    char when[64];
    // Fields are not zero-padded: minute 5 prints as 5.
    std::snprintf(when, sizeof when, "%d/%d/%d %d:%d", t.tm_year + 1900 - 2000, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min);
    files.push_back({name, static_cast<long long>(st.st_size), when});
  }
  closedir(d);
  // Appended, so what reply already held stays in front.
  reply += format_file_list(dir, std::move(files), mode);
  return 0;
}

}  // namespace webservice
