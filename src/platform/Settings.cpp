#include "platform/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "util/ByteOrder.h"
#include "util/DataFileMode.h"

namespace quorvex {
namespace {

// Owns a file descriptor.
class CFileHandle {
 public:
  explicit CFileHandle(int fd) : m_Fd(fd) {}
  ~CFileHandle() { Close(); }
  CFileHandle(const CFileHandle&) = delete;
  CFileHandle& operator=(const CFileHandle&) = delete;

  int Get() const { return m_Fd; }
  bool IsOpen() const { return m_Fd >= 0; }
  // Closes now; false when the close reports an error (for a written file,
  // a possibly lost write).
  bool Close() {
    if (m_Fd < 0) return true;
    const int result = close(m_Fd);
    m_Fd = -1;
    return result == 0;
  }

 private:
  int m_Fd;
};

// Offsets of the option words in the image.
constexpr std::size_t kAutoRestartAt = 0;
constexpr std::size_t kServerDebugAt = 4;
constexpr std::size_t kDebugLogViewAt = 8;
constexpr std::size_t kAutoScrollAt = 12;
constexpr std::size_t kAutoRegAt = 16;
constexpr std::size_t kAdrRxCountAt = 32;
constexpr std::size_t kRegionAt = 36;
constexpr std::size_t kSubBandAt = 40;
constexpr std::size_t kRx1DrOffsetAt = 44;
constexpr std::size_t kExtraChannelsAt = 48;

void PutWord(SettingsBytes& image, std::size_t offset, int32_t value) {
  PutLe32(image.data() + offset, static_cast<uint32_t>(value));
}

int32_t GetWord(std::span<const uint8_t, kSettingsSize> image, std::size_t offset) {
  return static_cast<int32_t>(GetLe32(image.data() + offset));
}

// Reads up to `buffer.size()` bytes; the count read, or -1 on a read error.
ssize_t ReadAll(int fd, std::span<uint8_t> buffer) {
  std::size_t total = 0;
  while (total < buffer.size()) {
    const ssize_t got = read(fd, buffer.data() + total, buffer.size() - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(total);
}

bool WriteAll(int fd, std::span<const uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = write(fd, data.data() + done, data.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// A name beside `path` for the new image, distinct per process and per save.
std::string TempPathFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
}

// Whether the symbolic link `link` may be followed: never by root (a user
// who can write the data directory could lead root's write onto any file),
// otherwise only when the link belongs to the owner of its folder, who could
// have put any file there anyway.
bool LinkTrusted(const std::filesystem::path& link, const struct stat& linkInfo) {
  if (geteuid() == 0) return false;
  std::filesystem::path folder = link.parent_path();
  if (folder.empty()) folder = ".";
  struct stat folderInfo {};
  return stat(folder.c_str(), &folderInfo) == 0 && folderInfo.st_uid == linkInfo.st_uid;
}

// The file `path` leads to through trusted symbolic links (at most a few
// levels; a link's relative target is taken from the link's folder), or
// `path` itself when it is no link. A link may lead to a file that does not
// exist yet. Nothing when a link on the way is not trusted.
std::optional<std::string> FinalTarget(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path current = path;
  struct stat info {};
  for (int level = 0; level < 8 && lstat(current.c_str(), &info) == 0 && S_ISLNK(info.st_mode); ++level) {
    if (!LinkTrusted(current, info)) return std::nullopt;
    std::error_code error;
    const fs::path next = fs::read_symlink(current, error);
    if (error) return std::nullopt;
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return current.string();
}

// The mode of the new image: the mode of the file it replaces, so that an
// operator's choice stays, else that of a new file of the data directory.
mode_t ModeFor(const std::string& target) {
  struct stat info {};
  if (lstat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return info.st_mode & 07777;
  return NewDataFileMode(FolderOf(target));
}

// Makes the rename itself durable; a failure only weakens durability.
void SyncDirectoryOf(const std::string& path) {
  std::filesystem::path directory = std::filesystem::path(path).parent_path();
  if (directory.empty()) directory = ".";
  CFileHandle dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.IsOpen()) (void)fsync(dir.Get());
}

}  // namespace

uint8_t SettingsChecksum(std::span<const uint8_t, kSettingsSize> bytes) {
  uint8_t sum = 0;
  for (std::size_t i = 0; i < kSettingsChecksumOffset; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum;
}

void CSettingsBlock::SetDefaults() {
  std::memset(m_Reserved20, 0, sizeof m_Reserved20);
  std::memset(m_Reserved68, 0, sizeof m_Reserved68);
  m_Checksum = 0;
  std::memset(m_Reserved857, 0, sizeof m_Reserved857);
  m_bAutoRestart = 0;
  m_bServerDebug = 1;
  m_bDebugLogView = 1;
  m_bAutoScroll = 1;
  m_bAutoReg = 1;
  m_nAdrRxCount = kAdrRxCountDefault;
  m_nRegion = 0;
  m_nSubBand = 0;
  m_nRx1DrOffset = 0;
  for (COptionWord& channel : m_nExtraChannelHz) channel = 0;
}

SettingsBytes CSettingsBlock::ToBytes() const {
  SettingsBytes image{};
  PutWord(image, kAutoRestartAt, m_bAutoRestart.Load());
  PutWord(image, kServerDebugAt, m_bServerDebug.Load());
  PutWord(image, kDebugLogViewAt, m_bDebugLogView.Load());
  PutWord(image, kAutoScrollAt, m_bAutoScroll.Load());
  PutWord(image, kAutoRegAt, m_bAutoReg.Load());
  std::memcpy(&image[offsetof(CSettingsBlock, m_Reserved20)], m_Reserved20, sizeof m_Reserved20);
  PutWord(image, kAdrRxCountAt, m_nAdrRxCount.Load());
  PutWord(image, kRegionAt, m_nRegion.Load());
  PutWord(image, kSubBandAt, m_nSubBand.Load());
  PutWord(image, kRx1DrOffsetAt, m_nRx1DrOffset.Load());
  for (std::size_t i = 0; i < kSettingsExtraChannels; ++i)
    PutWord(image, kExtraChannelsAt + 4 * i, m_nExtraChannelHz[i].Load());
  std::memcpy(&image[offsetof(CSettingsBlock, m_Reserved68)], m_Reserved68, sizeof m_Reserved68);
  std::memcpy(&image[offsetof(CSettingsBlock, m_Reserved857)], m_Reserved857, sizeof m_Reserved857);
  image[kSettingsChecksumOffset] = SettingsChecksum(image);
  return image;
}

bool CSettingsBlock::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kSettingsSize) {
    SetDefaults();
    return false;
  }
  const std::span<const uint8_t, kSettingsSize> image(bytes.data(), kSettingsSize);
  if (SettingsChecksum(image) != image[kSettingsChecksumOffset]) {
    SetDefaults();
    return false;
  }
  m_bAutoRestart = GetWord(image, kAutoRestartAt);
  m_bServerDebug = GetWord(image, kServerDebugAt);
  m_bDebugLogView = GetWord(image, kDebugLogViewAt);
  m_bAutoScroll = GetWord(image, kAutoScrollAt);
  m_bAutoReg = GetWord(image, kAutoRegAt);
  std::memcpy(m_Reserved20, &image[offsetof(CSettingsBlock, m_Reserved20)], sizeof m_Reserved20);
  const int32_t adrRxCount = GetWord(image, kAdrRxCountAt);
  m_nAdrRxCount = adrRxCount >= kAdrRxCountMin && adrRxCount <= kAdrRxCountMax ? adrRxCount : kAdrRxCountDefault;
  // The plan's words are taken as they stand; lorawan/PlanSetting.h checks
  // them where they are used.
  m_nRegion = GetWord(image, kRegionAt);
  m_nSubBand = GetWord(image, kSubBandAt);
  m_nRx1DrOffset = GetWord(image, kRx1DrOffsetAt);
  for (std::size_t i = 0; i < kSettingsExtraChannels; ++i)
    m_nExtraChannelHz[i] = GetWord(image, kExtraChannelsAt + 4 * i);
  std::memcpy(m_Reserved68, &image[offsetof(CSettingsBlock, m_Reserved68)], sizeof m_Reserved68);
  m_Checksum = image[kSettingsChecksumOffset];
  std::memcpy(m_Reserved857, &image[offsetof(CSettingsBlock, m_Reserved857)], sizeof m_Reserved857);
  return true;
}

bool CSettingsBlock::LoadSettings(const std::string& path) {
  // One byte more than a valid file, so that a longer file is told apart.
  std::array<uint8_t, kSettingsSize + 1> buffer{};
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const std::optional<std::string> target = FinalTarget(path);
  if (!target) return FromBytes({});
  // No link is followed past the checked ones, even if one appears meanwhile.
  CFileHandle file(open(target->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat status {};
  if (!file.IsOpen() || fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return FromBytes({});
  const ssize_t length = ReadAll(file.Get(), buffer);
  if (length < 0) return FromBytes({});
  return FromBytes(std::span<const uint8_t>(buffer.data(), static_cast<std::size_t>(length)));
}

bool CSettingsBlock::SaveSettings(const std::string& path) {
  const SettingsBytes image = ToBytes();
  m_Checksum = image[kSettingsChecksumOffset];

  const std::optional<std::string> resolved = FinalTarget(path);
  if (!resolved) return false;
  const std::string& target = *resolved;
  const std::string tempPath = TempPathFor(target);
  const mode_t mode = ModeFor(target);
  CFileHandle file(open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.IsOpen()) return false;
  // The umask may have taken bits from the mode; it is set as meant. The
  // data must be on disk before the rename publishes it, or a crash of the
  // machine could leave an empty file under the real name. The rename
  // replaces whatever has the name, a link put there meanwhile included,
  // and never writes through it.
  const bool written =
      fchmod(file.Get(), mode) == 0 && WriteAll(file.Get(), image) && fsync(file.Get()) == 0 && file.Close();
  if (!written || std::rename(tempPath.c_str(), target.c_str()) != 0) {
    file.Close();
    (void)unlink(tempPath.c_str());
    return false;
  }
  SyncDirectoryOf(target);
  return true;
}

}  // namespace quorvex
