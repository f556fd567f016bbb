// Simple File System and File protocols over a host directory. Names are
// matched without regard to case, as on a FAT volume; new files keep the
// case they were created with.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "vplatform/internal.h"

namespace vp {

// State behind one EFI file handle made by NewFile; it lives until FileClose, FileDelete or
// CloseAllFiles deletes it, and FindFile accepts a protocol pointer only while its object is in
// the platform's file set.
struct FileObject {
  EFI_FILE_PROTOCOL protocol;  // first: the protocol pointer is the object
  Volume *volume;
  // An empty path is the volume root; each element is the host spelling found by FindEntry, or the
  // caller's spelling for an entry this code created.
  std::vector<std::string> path;  // host names below the volume root
  bool directory;
  bool writable;
  int fd = -1;  // files only
  // Byte offset used by FileRead and FileWrite; FileSetPosition may put it past the end, after
  // which FileRead answers EFI_DEVICE_ERROR.
  uint64_t position = 0;
  // Refilled whenever next_entry is 0, that is on the first read and after FileSetPosition(0).
  std::vector<std::string> listing;  // directories: entries, read in order
  size_t next_entry = 0;

  std::string HostPath() const { return HostPathOf(volume, path); }

  // Joins the root and the elements with "/", so root "/tmp/v" and path {"EFI", "BOOT"} give
  // "/tmp/v/EFI/BOOT", and an empty path gives the root itself.
  static std::string HostPathOf(const Volume *volume, const std::vector<std::string> &path) {
    std::string p = volume->root;
    for (auto &c : path) p += "/" + c;
    return p;
  }
};

namespace {

// The platform implementation that owns the volumes, the open file objects and the failure scripts
// used below.
Platform::Impl &P() { return Platform::Impl::Get(); }

const EFI_GUID kSimpleFileSystemGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
const EFI_GUID kFileInfoGuid = EFI_FILE_INFO_GUID;
// FileOpen accepts exactly these three mode values; any other combination, such as write alone, is
// EFI_INVALID_PARAMETER.
constexpr UINT64 kModeRead = EFI_FILE_MODE_READ;
constexpr UINT64 kModeReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr UINT64 kModeCreate = kModeReadWrite | EFI_FILE_MODE_CREATE;
// Unit to which FileInfo rounds PhysicalSize up.
constexpr uint64_t kClusterSize = 4096;

std::string ToHost(const std::u16string &name) {
  std::string out;
  for (char16_t c : name) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The lead byte picks 0, 1, 2 or else 3 continuation bytes, whose low six bits are appended while
// bytes remain; 0xC3 0xA9 gives (0x03<<6)|0x29 = 0xE9, and code points of 0x10000 and above become
// '?'.
std::u16string FromHost(const std::string &name) {
  std::u16string out;
  for (size_t i = 0; i < name.size();) {
    auto b = static_cast<unsigned char>(name[i]);
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : 3;
    char32_t c = extra == 0 ? b : extra == 1 ? b & 0x1F : extra == 2 ? b & 0x0F : b & 0x07;
    for (int k = 1; k <= extra && i + k < name.size(); ++k) c = (c << 6) | (name[i + k] & 0x3F);
    out += c < 0x10000 ? static_cast<char16_t>(c) : u'?';
    i += extra + 1;
  }
  return out;
}

// Compares byte by byte after tolower; the four-iterator std::equal makes names of different
// lengths never match.
bool SameName(const std::string &a, const std::string &b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
  });
}

// An unreadable directory yields an empty list; the byte-order sort gives directory reads and the
// case-insensitive fallback in FindEntry a fixed order.
std::vector<std::string> ListDirectory(const std::string &host_path) {
  std::vector<std::string> names;
  if (DIR *d = opendir(host_path.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The host name of `name` inside a directory: an exact match, else one that
// differs only in case.
std::optional<std::string> FindEntry(const std::string &directory, const std::string &name) {
  struct stat st;
  // The exact name is tried first with lstat, so a symbolic link counts as present even when its
  // target is missing, and no listing is needed in the common case.
  if (lstat((directory + "/" + name).c_str(), &st) == 0) return name;
  // Falls back to the first entry, in sorted order, that matches ignoring case.
  for (auto &entry : ListDirectory(directory))
    if (SameName(entry, name)) return entry;
  return std::nullopt;
}

// Backslash is not in the set: FileOpen splits on it before calling this, and FileSetInfo tests
// for it separately.
bool ValidName(const std::string &name) {
  return name.find_first_of("\"*/:<>?|") == std::string::npos &&
         std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

EFI_TIME EfiTimeOf(const timespec &t) { return EfiTimeFromUnix(t.tv_sec, static_cast<uint32_t>(t.tv_nsec)); }

// EFI_FILE_INFO of a host path under the given name.
std::vector<uint8_t> FileInfo(const std::string &host_path, const std::u16string &name) {
  // Zero-initialised, so a failed stat leaves zero fields instead of indeterminate ones.
  struct stat st {};
  stat(host_path.c_str(), &st);
  // Room for the fixed part up to FileName plus the name and its terminator; "A.TXT" adds 6
  // CHAR16, 12 bytes.
  std::vector<uint8_t> buffer(offsetof(EFI_FILE_INFO, FileName) + (name.size() + 1) * sizeof(CHAR16));
  auto *info = reinterpret_cast<EFI_FILE_INFO *>(buffer.data());
  bool directory = S_ISDIR(st.st_mode);
  info->Size = buffer.size();
  info->FileSize = directory ? 0 : static_cast<UINT64>(st.st_size);
  // Rounds up to whole clusters: 5000 bytes give 8192, 4096 give 4096, 0 gives 0.
  info->PhysicalSize = (info->FileSize + kClusterSize - 1) / kClusterSize * kClusterSize;
  // stat gives no creation time here, so CreateTime repeats the modification time.
  info->CreateTime = EfiTimeOf(st.st_mtim);
  info->LastAccessTime = EfiTimeOf(st.st_atim);
  info->ModificationTime = EfiTimeOf(st.st_mtim);
  // EFI_FILE_READ_ONLY is set whenever the host process cannot write the path.
  info->Attribute = (directory ? EFI_FILE_DIRECTORY : 0) | (access(host_path.c_str(), W_OK) ? EFI_FILE_READ_ONLY : 0);
  memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
  return buffer;
}

// The size test comes before the null-buffer test, so a caller can pass size 0 and a null buffer
// to learn the required size from *size.
EFI_STATUS CopyOut(const std::vector<uint8_t> &data, UINTN *size, VOID *buffer) {
  if (*size < data.size()) {
    *size = data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  memcpy(buffer, data.data(), data.size());
  *size = data.size();
  return EFI_SUCCESS;
}

// Closes the descriptor and drops the object from the set FindFile checks before freeing it.
void Release(FileObject *f) {
  if (f->fd >= 0) close(f->fd);
  P().files.erase(f);
  delete f;
}

// Declared ahead because NewFile fills the protocol table with these functions before their
// definitions.
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, const CHAR16 *, UINT64, UINT64);
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *);
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *);
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *, UINTN *, VOID *);
EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *, UINTN *, VOID *);
EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *, UINT64 *);
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *, UINT64);
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN *, VOID *);
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, VOID *);
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *);

// A new open file object; the caller has checked that the host path exists.
EFI_FILE_PROTOCOL *NewFile(Volume *volume, std::vector<std::string> path, bool writable) {
  // The directory flag starts false and is fixed from the host just below.
  auto *f = new FileObject{{EFI_FILE_PROTOCOL_REVISION, FileOpen, FileClose, FileDelete, FileRead, FileWrite,
                            FileGetPosition, FileSetPosition, FileGetInfo, FileSetInfo, FileFlush},
                           volume,
                           std::move(path),
                           false,
                           writable};
  std::string host = f->HostPath();
  f->directory = std::filesystem::is_directory(host);
  // A failed open leaves fd at -1; reads then fail at fstat with EFI_DEVICE_ERROR.
  if (!f->directory) f->fd = open(host.c_str(), writable ? O_RDWR : O_RDONLY);
  // Only registered objects are accepted by FindFile, so this must happen before the pointer is
  // returned.
  P().files.insert(f);
  return &f->protocol;
}

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
  auto &volumes = P().volumes;
  // The volume is found by the address of its embedded protocol; the root handle is always opened
  // writable with an empty path.
  auto it = std::find_if(volumes.begin(), volumes.end(), [&](auto &v) { return &v->protocol == self; });
  if (it == volumes.end() || root == nullptr) return EFI_INVALID_PARAMETER;
  *root = NewFile(it->get(), {}, true);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64 mode,
                           UINT64 attributes) {
  FileObject *base = P().FindFile(self);
  if (base == nullptr || out == nullptr || name == nullptr) return EFI_INVALID_PARAMETER;
  if (mode != kModeRead && mode != kModeReadWrite && mode != kModeCreate) return EFI_INVALID_PARAMETER;

  // Relative names start in the directory of `self`, absolute ones at the root.
  std::u16string text(name);
  std::vector<std::string> path = base->path;
  // Names given to a file handle resolve in that file's directory, so its own last element is
  // dropped.
  if (!base->directory) path.pop_back();
  if (!text.empty() && text[0] == u'\\') path.clear();
  std::vector<std::string> parts;
  // Splits on backslashes with <= so a trailing separator still yields a part; "\EFI\BOOT\" gives
  // "", "EFI", "BOOT", "".
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(u'\\', start);
    if (end == std::u16string::npos) end = text.size();
    parts.push_back(ToHost(text.substr(start, end - start)));
    start = end + 1;
  }
  Volume *volume = base->volume;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string &part = parts[i];
    // Empty parts (from the leading, doubled or trailing separators) and "." leave the path as it
    // is.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." above the root fails instead of staying at the root.
      if (path.empty()) return EFI_NOT_FOUND;
      path.pop_back();
      continue;
    }
    // A '/' would let a name reach outside the volume on the host.
    if (!ValidName(part)) return EFI_INVALID_PARAMETER;
    std::string directory = FileObject::HostPathOf(volume, path);
    // Every component before the last must resolve to a directory; a file in the middle gives
    // EFI_NOT_FOUND.
    if (!std::filesystem::is_directory(directory)) return EFI_NOT_FOUND;
    // A found entry is stored in its host spelling, so later steps and host calls use the real
    // name.
    if (auto entry = FindEntry(directory, part)) {
      path.push_back(*entry);
      continue;
    }
    // Only a missing final component, with nothing but empty parts after it, may be created, and
    // only in create mode; "NEW\X" with NEW absent is EFI_NOT_FOUND.
    bool last = std::all_of(parts.begin() + i + 1, parts.end(), [](auto &p) { return p.empty(); });
    if (!last || mode != kModeCreate) return EFI_NOT_FOUND;
    std::string host = directory + "/" + part;
    if (attributes & EFI_FILE_DIRECTORY) {
      if (mkdir(host.c_str(), 0777) != 0) return EFI_DEVICE_ERROR;
    } else {
      // O_EXCL makes creation fail if the name appeared meanwhile; the descriptor is closed
      // because NewFile reopens the file.
      int fd = open(host.c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
      if (fd < 0) return EFI_DEVICE_ERROR;
      close(fd);
    }
    // The created entry keeps the case the caller gave.
    path.push_back(part);
  }
  std::string host = FileObject::HostPathOf(volume, path);
  bool writable = mode != kModeRead;
  // A read-write or create open needs host write permission on the final path, for existing
  // entries as well.
  if (writable && access(host.c_str(), W_OK) != 0) return EFI_ACCESS_DENIED;
  *out = NewFile(volume, path, writable);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *self) {
  FileObject *f = P().FindFile(self);
  if (f == nullptr) return EFI_INVALID_PARAMETER;
  Release(f);
  return EFI_SUCCESS;
}

// Deleting closes the handle whether or not the file could be removed.
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *self) {
  FileObject *f = P().FindFile(self);
  if (f == nullptr) return EFI_INVALID_PARAMETER;
  std::string host = f->HostPath();
  // The root and handles opened read-only are never removed.
  bool can = f->writable && !f->path.empty();
  bool directory = f->directory;
  // Release runs first so the descriptor is closed before unlink or rmdir.
  Release(f);
  if (!can) return EFI_WARN_DELETE_FAILURE;
  // rmdir fails on a non-empty directory, which becomes the warning status.
  int rc = directory ? rmdir(host.c_str()) : unlink(host.c_str());
  return rc == 0 ? EFI_SUCCESS : EFI_WARN_DELETE_FAILURE;
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer) {
  FileObject *f = P().FindFile(self);
  // A null buffer is allowed only with size 0.
  if (f == nullptr || size == nullptr || (buffer == nullptr && *size != 0)) return EFI_INVALID_PARAMETER;
  if (f->directory) {
    // One EFI_FILE_INFO per read; a read of nothing marks the end.
    if (f->next_entry == 0) f->listing = ListDirectory(f->HostPath());
    if (f->next_entry >= f->listing.size()) {
      *size = 0;
      return EFI_SUCCESS;
    }
    const std::string &name = f->listing[f->next_entry];
    EFI_STATUS s = CopyOut(FileInfo(f->HostPath() + "/" + name, FromHost(name)), size, buffer);
    // On EFI_BUFFER_TOO_SMALL next_entry stays, so a retry with a larger buffer returns the same
    // entry.
    if (s == EFI_SUCCESS) ++f->next_entry;
    return s;
  }
  struct stat st;
  // A position beyond the current end is reported as EFI_DEVICE_ERROR rather than as an empty
  // read.
  if (fstat(f->fd, &st) != 0 || f->position > static_cast<uint64_t>(st.st_size)) return EFI_DEVICE_ERROR;
  // A failure scripted through FailFileReads is reported before any I/O, with nothing read.
  if (P().file_read_failures.Next()) {
    *size = 0;
    return EFI_DEVICE_ERROR;
  }
  // pread leaves the descriptor's own offset unused; at end of file it returns fewer bytes or 0,
  // which becomes *size.
  ssize_t n = pread(f->fd, buffer, *size, static_cast<off_t>(f->position));
  if (n < 0) return EFI_DEVICE_ERROR;
  *size = static_cast<UINTN>(n);
  f->position += static_cast<uint64_t>(n);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer) {
  auto &p = P();
  FileObject *f = p.FindFile(self);
  if (f == nullptr || size == nullptr || (buffer == nullptr && *size != 0)) return EFI_INVALID_PARAMETER;
  if (f->directory) return EFI_UNSUPPORTED;
  if (!f->writable) return EFI_ACCESS_DENIED;
  // A failure scripted through FailFileWrites is reported before any I/O, with nothing written.
  if (p.file_write_failures.Next()) {
    *size = 0;
    return EFI_DEVICE_ERROR;
  }
  // Writing at a position past the end extends the host file, with the gap reading back as zeros.
  ssize_t n = pwrite(f->fd, buffer, *size, static_cast<off_t>(f->position));
  if (n < 0) return EFI_DEVICE_ERROR;
  *size = static_cast<UINTN>(n);
  f->position += static_cast<uint64_t>(n);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *self, UINT64 *position) {
  FileObject *f = P().FindFile(self);
  if (f == nullptr || position == nullptr) return EFI_INVALID_PARAMETER;
  if (f->directory) return EFI_UNSUPPORTED;
  *position = f->position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *self, UINT64 position) {
  FileObject *f = P().FindFile(self);
  if (f == nullptr) return EFI_INVALID_PARAMETER;
  if (f->directory) {
    // Directories accept only position 0, which restarts the listing.
    if (position != 0) return EFI_UNSUPPORTED;
    f->next_entry = 0;  // restart the listing
    return EFI_SUCCESS;
  }
  // UINT64_MAX means the end of file, taken from fstat at the time of the call.
  if (position == UINT64_MAX) {
    struct stat st;
    if (fstat(f->fd, &st) != 0) return EFI_DEVICE_ERROR;
    position = static_cast<UINT64>(st.st_size);
  }
  // Any other value is stored as given, even past the end.
  f->position = position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, VOID *buffer) {
  FileObject *f = P().FindFile(self);
  if (f == nullptr || type == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  if (!SameGuid(*type, kFileInfoGuid)) return EFI_UNSUPPORTED;
  // The root reports an empty name.
  std::u16string name = f->path.empty() ? u"" : FromHost(f->path.back());
  return CopyOut(FileInfo(f->HostPath(), name), size, buffer);
}

// The file size (truncate or extend) and the name can be changed. A new name
// without a backslash renames the file inside its directory; a name that another
// entry already has is refused, as FAT refuses it.
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN size, VOID *buffer) {
  FileObject *f = P().FindFile(self);
  if (f == nullptr || type == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (!SameGuid(*type, kFileInfoGuid)) return EFI_UNSUPPORTED;
  // The buffer must hold at least the fixed part and one CHAR16 terminator.
  if (size < offsetof(EFI_FILE_INFO, FileName) + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
  // A request on a directory succeeds without changing anything.
  if (f->directory) return EFI_SUCCESS;
  if (!f->writable) return EFI_ACCESS_DENIED;
  auto *info = static_cast<EFI_FILE_INFO *>(buffer);
  // The name is bounded by the caller's size: offsetof plus 10 bytes allows 5 characters, and 5
  // characters without a terminator are refused.
  size_t max_chars = (size - offsetof(EFI_FILE_INFO, FileName)) / sizeof(CHAR16);
  size_t length = 0;
  while (length < max_chars && info->FileName[length] != 0) ++length;
  if (length == max_chars) return EFI_BAD_BUFFER_SIZE;  // no terminator inside the buffer
  std::string name = ToHost(std::u16string(info->FileName, length));
  // Renames only for a non-empty name on a non-root handle that differs from the current one
  // beyond case; a change of case alone keeps the host name.
  if (!name.empty() && !f->path.empty() && !SameName(name, f->path.back())) {
    if (name.find('\\') != std::string::npos || !ValidName(name)) return EFI_UNSUPPORTED;
    std::vector<std::string> directory(f->path.begin(), f->path.end() - 1);
    std::string parent = FileObject::HostPathOf(f->volume, directory);
    // FindEntry matches ignoring case, so any entry with the same name in another case also blocks
    // the rename.
    if (FindEntry(parent, name)) return EFI_ACCESS_DENIED;
    if (rename(f->HostPath().c_str(), (parent + "/" + name).c_str()) != 0) return EFI_DEVICE_ERROR;
    f->path.back() = name;
  }
  // The size is applied on every accepted call, a rename included, so callers pass the current
  // FileSize to keep the contents.
  return ftruncate(f->fd, static_cast<off_t>(info->FileSize)) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *self) {
  FileObject *f = P().FindFile(self);
  if (f == nullptr) return EFI_INVALID_PARAMETER;
  // Read-only file handles are refused; directories and writable files succeed.
  if (!f->directory && !f->writable) return EFI_ACCESS_DENIED;
  return EFI_SUCCESS;  // writes go straight to the host file
}

}  // namespace

// Any pointer not in the set gives null, so every protocol function rejects handles this module
// did not create or has already released.
FileObject *Platform::Impl::FindFile(EFI_FILE_PROTOCOL *file) const {
  auto *f = reinterpret_cast<FileObject *>(file);
  return files.count(f) ? f : nullptr;
}

// Unlike Release, it frees every object first and empties the set once, so the set is not changed
// while the loop walks it.
void Platform::Impl::CloseAllFiles() {
  for (FileObject *f : files) {
    if (f->fd >= 0) close(f->fd);
    delete f;
  }
  files.clear();
}

// Throws for a path that is not a directory; the Volume is kept in the volumes list so its
// protocol pointer, installed on a new handle, stays valid for OpenVolume to match.
EFI_HANDLE Platform::AddVolume(const std::string &host_directory) {
  if (!std::filesystem::is_directory(host_directory))
    throw std::invalid_argument("AddVolume: not a directory: " + host_directory);
  auto volume = std::make_unique<Volume>();
  volume->protocol.Revision = 0x00010000;
  volume->protocol.OpenVolume = OpenVolume;
  volume->root = host_directory;
  EFI_HANDLE handle = nullptr;
  impl_->Install(&handle, &kSimpleFileSystemGuid, &volume->protocol);
  impl_->volumes.push_back(std::move(volume));
  return handle;
}

// Counts every live handle, volume roots included.
size_t Platform::OpenFiles() const { return impl_->files.size(); }

void Platform::FailFileWrites(int count, int skip) { impl_->file_write_failures = FailureScript{skip, count}; }
void Platform::FailFileReads(int count, int skip) { impl_->file_read_failures = FailureScript{skip, count}; }

}  // namespace vp
