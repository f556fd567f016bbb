// Simple File System and File protocols over a host directory.
#include "vplatform/internal.h"

namespace vp {

struct FileObject {
  EFI_FILE_PROTOCOL protocol;
};

FileObject *Platform::Impl::FindFile(EFI_FILE_PROTOCOL *file) const {
  auto *f = reinterpret_cast<FileObject *>(file);
  return files.count(f) ? f : nullptr;
}

void Platform::Impl::CloseAllFiles() {
  for (FileObject *f : files) delete f;
  files.clear();
}

EFI_HANDLE Platform::AddVolume(const std::string &host_directory) { return nullptr; }
size_t Platform::OpenFiles() const { return impl_->files.size(); }

}  // namespace vp
