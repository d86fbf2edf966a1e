// Firmware files in ./fwupdate: the image trailer check (CRC-32 and the "NORVANTE_VINTOR" magic in the
// last 32 bytes) and the directory listing used by the REST call FWList and the firmware page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webservice {

inline constexpr size_t kFirmwareTrailerSize = 32;
inline constexpr std::string_view kFirmwareMagic = "NORVANTE_VINTOR";

// Standard CRC-32 (reflected 0xEDB88320, initial all ones, final inversion), continued from crc
// (0 to start).
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len);

// The trailer's verdict: true when bytes 4-18 carry the magic and bytes 0-3 (little-endian) equal crc.
bool firmware_trailer_ok(const uint8_t trailer[kFirmwareTrailerSize], uint32_t crc);

// 0 when the image file's trailer carries the magic and the CRC-32 of everything before it; -1 otherwise
// (also for a file shorter than the trailer or one that cannot be opened).
int check_crc32(const std::string& path);

// One regular file of a listing.
struct FileEntry {
  std::string name;
  long long size = 0;
  std::string time;  // "%d/%d/%d %d:%d": year - 2000, month, day, hour, minute
};

// Mode 0: {"dirpath":"<dir>","file":[["name","size","time"],...]}; mode 1: the names joined by ",".
// The entries are sorted by name in ascending byte order first.
std::string format_file_list(const std::string& dir, std::vector<FileEntry> files, int mode);

// Lists the regular files of dir whose name contains pattern (empty: all), creating dir (0777) when
// missing, and appends the listing to reply. 0, or -1 when the directory cannot be made or opened.
int getfwupdatefile(std::string& reply, const std::string& dir, int mode, const std::string& pattern);

}  // namespace webservice
