// Loading host builds of the drivers: every load opens its own copy of the
// module, so driver-wide state starts from its load-time values each time.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "vplatform/internal.h"

namespace vp {
namespace {

const EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
const EFI_GUID kShellParametersGuid = EFI_SHELL_PARAMETERS_PROTOCOL_GUID;

Platform::Impl &P() { return Platform::Impl::Get(); }

// ------------------------------------------------- hardware facade handlers

UINT32 HostIoRead(UINT16 port, UINT8 width) { return P().IoRead(port, width); }
VOID HostIoWrite(UINT16 port, UINT8 width, UINT32 value) { P().IoWrite(port, width, value); }
UINT32 HostMmioRead(UINTN address, UINT8 width) { return P().MmioRead(address, width); }
VOID HostMmioWrite(UINTN address, UINT8 width, UINT32 value) { P().MmioWrite(address, width, value); }

// OUT DX, AL with the register block loaded: the firmware's SMI handler sees
// the block as saved processor state; without one it is a plain port write.
VOID HostSoftwareSmi(SMI_REGISTERS *registers) {
  auto &p = P();
  if (p.smi) {
    p.Advance(kIoAccessNs);
    p.smi(*registers, static_cast<uint8_t>(registers->Rax), static_cast<uint16_t>(registers->Rdx));
  } else {
    p.IoWrite(static_cast<uint16_t>(registers->Rdx), 1, registers->Rax & 0xFF);
  }
}

UINTN HostReadFlags() { return 0x2 | (P().interrupts ? HAL_FLAGS_IF : 0); }
VOID HostSetInterrupts(BOOLEAN enable) { P().interrupts = enable; }

UINT64 HostReadTsc() {
  auto &p = P();
  p.Advance(kTscReadNs);
  // now_ns * tsc_hz / 1e9 in 64-bit steps (busy waits read the counter
  // millions of times): whole seconds, then the rest, whose product with any
  // rate below 18 GHz fits.
  constexpr uint64_t kNsPerSecond = 1000000000u;
  return p.now_ns / kNsPerSecond * p.tsc_hz + p.now_ns % kNsPerSecond * p.tsc_hz / kNsPerSecond;
}

[[noreturn]] VOID HostDeadLoop() { P().EndRun(kRunDeadLoop); }

VOID HostCpuPause() {
  auto &p = P();
  p.Advance(p.cpu_pause_ns);
}

const HAL_HOST_OPS kHostOps = {HostIoRead,    HostIoWrite,       HostMmioRead, HostMmioWrite, HostSoftwareSmi,
                               HostReadFlags, HostSetInterrupts, HostReadTsc,  HostDeadLoop,  HostCpuPause};

struct RangeSearch {
  const std::string *path;
  std::vector<std::pair<uintptr_t, uintptr_t>> *ranges;
};

int CollectRanges(dl_phdr_info *info, size_t, void *data) {
  auto *search = static_cast<RangeSearch *>(data);
  if (info->dlpi_name == nullptr || *search->path != info->dlpi_name) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto &ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD)
      search->ranges->emplace_back(info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  return 1;
}

}  // namespace

struct LoadedDriver::Impl {
  DriverRecord record;
  void *module = nullptr;
  std::string temp_path;
  EFI_STATUS entry_status = EFI_NOT_STARTED;
  EFI_STATUS unload_status = EFI_NOT_STARTED;
  bool dead_looped = false;
  bool hung = false;
  // A shell application's command line: the words, the Shell Parameters
  // protocol pointing at them, the whole line as load options, and the
  // device path naming the application's file.
  std::vector<std::u16string> words;
  std::vector<CHAR16 *> argv;
  EFI_SHELL_PARAMETERS_PROTOCOL shell{};
  std::u16string command_line;
  std::vector<uint8_t> file_path;

  // Runs f under the platform's guard and notes how it ended.
  template <class F>
  bool Run(F &&f) {
    RunEnd end = record.platform->Guarded(f);
    dead_looped = end == kRunDeadLoop;
    hung = end == kRunHung;
    return end == kRunReturned;
  }
};

EFI_STATUS Platform::Impl::UnloadImage(EFI_HANDLE image) {
  if (drivers.find(image) == drivers.end()) return EFI_INVALID_PARAMETER;
  ProtocolEntry *entry = FindProtocol(image, kLoadedImageGuid);
  if (entry == nullptr) return EFI_INVALID_PARAMETER;  // already unloaded
  auto *loaded_image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(entry->iface);
  if (loaded_image->Unload == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS status = loaded_image->Unload(image);
  // A successful unload takes the image off its handle, as the firmware does.
  if (status == EFI_SUCCESS) Uninstall(image, &kLoadedImageGuid, loaded_image);
  return status;
}

EFI_HANDLE Platform::CreateImageHandle(EFI_HANDLE device) {
  EFI_LOADED_IMAGE_PROTOCOL &li = impl_->caller_images.emplace_back();
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.SystemTable = &impl_->st;
  li.DeviceHandle = device;
  li.ImageCodeType = EfiLoaderCode;
  li.ImageDataType = EfiLoaderData;
  EFI_HANDLE handle = nullptr;
  impl_->Install(&handle, &kLoadedImageGuid, &li);
  return handle;
}

std::unique_ptr<LoadedDriver> Platform::Load(const std::string &module_path, const std::string &entry,
                                             EFI_HANDLE device) {
  return LoadModule(module_path, entry, device, nullptr);
}

std::unique_ptr<LoadedDriver> Platform::StartApplication(const std::string &module_path, const std::string &entry,
                                                         EFI_HANDLE device, const std::vector<std::u16string> &args,
                                                         const std::u16string &file_path) {
  ApplicationStart start{&args, &file_path};
  return LoadModule(module_path, entry, device, &start);
}

std::unique_ptr<LoadedDriver> Platform::LoadModule(const std::string &module_path, const std::string &entry,
                                                   EFI_HANDLE device, const ApplicationStart *application) {
  namespace fs = std::filesystem;
  if (!fs::is_regular_file(module_path)) throw std::runtime_error("Load: no module at " + module_path);
  auto d = std::make_unique<LoadedDriver::Impl>();

  // A private copy: dlopen of the same path would hand back the open module.
  std::string templ = (fs::temp_directory_path() / ("vp-" + fs::path(module_path).stem().string() + "-XXXXXX.so"));
  int fd = mkstemps(templ.data(), 3);
  if (fd < 0) throw std::runtime_error("Load: cannot create a temporary copy of " + module_path);
  close(fd);
  d->temp_path = templ;
  fs::copy_file(module_path, templ, fs::copy_options::overwrite_existing);

  d->module = dlopen(templ.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (d->module == nullptr) {
    std::string error = dlerror();
    unlink(templ.c_str());
    throw std::runtime_error("Load: " + error);
  }
  auto attach = reinterpret_cast<decltype(&HalHostAttach)>(dlsym(d->module, "HalHostAttach"));
  auto entry_point = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(d->module, entry.c_str()));
  if (attach == nullptr || entry_point == nullptr) {
    dlclose(d->module);
    unlink(templ.c_str());
    throw std::runtime_error("Load: " + module_path + " lacks HalHostAttach or " + entry);
  }
  attach(&kHostOps);

  RangeSearch search{&d->temp_path, &d->record.ranges};
  dl_iterate_phdr(CollectRanges, &search);
  DriverRecord &r = d->record;
  r.platform = impl_.get();
  r.image = impl_->CreateHandle();
  EFI_LOADED_IMAGE_PROTOCOL &li = r.loaded_image;
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.SystemTable = &impl_->st;
  li.DeviceHandle = device;
  li.ImageCodeType = EfiBootServicesCode;
  li.ImageDataType = EfiBootServicesData;
  if (!r.ranges.empty()) {
    li.ImageBase = reinterpret_cast<void *>(r.ranges.front().first);
    li.ImageSize = r.ranges.back().second - r.ranges.front().first;
  }
  if (application != nullptr) {
    li.ImageCodeType = EfiLoaderCode;
    li.ImageDataType = EfiLoaderData;
    // The shell splits the line into words and keeps the whole line as the
    // image's load options, words separated by one blank.
    d->words = *application->args;
    for (auto &word : d->words) {
      d->argv.push_back(word.data());
      d->command_line += (d->command_line.empty() ? u"" : u" ") + word;
    }
    d->argv.push_back(nullptr);
    d->shell.Argv = d->argv.data();
    d->shell.Argc = d->words.size();
    li.LoadOptions = d->command_line.data();
    li.LoadOptionsSize = static_cast<UINT32>((d->command_line.size() + 1) * sizeof(CHAR16));
    // One media file path node with the file's path, then the end node.
    if (!application->file_path->empty()) {
      size_t node = 4 + (application->file_path->size() + 1) * sizeof(CHAR16);
      d->file_path.assign(node + 4, 0);
      d->file_path[0] = MEDIA_DEVICE_PATH;
      d->file_path[1] = MEDIA_FILEPATH_DP;
      d->file_path[2] = static_cast<uint8_t>(node);
      d->file_path[3] = static_cast<uint8_t>(node >> 8);
      memcpy(&d->file_path[4], application->file_path->data(), application->file_path->size() * sizeof(CHAR16));
      d->file_path[node] = END_DEVICE_PATH_TYPE;
      d->file_path[node + 1] = 0xFF;
      d->file_path[node + 2] = 4;
      li.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(d->file_path.data());
    }
    impl_->Install(&r.image, &kShellParametersGuid, &d->shell);
  }
  impl_->Install(&r.image, &kLoadedImageGuid, &li);
  impl_->drivers[r.image] = &r;

  LoadedDriver::Impl *raw = d.get();
  if (!raw->Run([raw, entry_point] { raw->entry_status = entry_point(raw->record.image, &raw->record.platform->st); }))
    raw->entry_status = EFI_ABORTED;
  // The firmware unloads an image whose entry point fails, and an
  // application once it returns.
  if (EFI_ERROR(raw->entry_status) || application != nullptr) impl_->Uninstall(r.image, &kLoadedImageGuid, &li);
  if (application != nullptr) impl_->Uninstall(r.image, &kShellParametersGuid, &d->shell);
  return std::make_unique<LoadedDriver>(std::move(d));
}

// ------------------------------------------------------------- LoadedDriver

LoadedDriver::LoadedDriver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoadedDriver::~LoadedDriver() {
  DriverRecord &r = impl_->record;
  if (Platform::Impl *p = r.platform) {
    // The module's code and data go away: nothing may keep pointing there.
    p->drivers.erase(r.image);
    if (HandleRecord *h = p->FindHandle(r.image)) h->protocols.clear();
    for (auto &[handle, h] : p->handles)
      h->protocols.remove_if([&](const ProtocolEntry &e) { return r.Contains(e.iface); });
    std::erase_if(p->events, [&](const auto &e) {
      return r.Contains(reinterpret_cast<const void *>(e.second->notify)) || r.Contains(e.second->context);
    });
    if (std::erase_if(p->config, [&](const EFI_CONFIGURATION_TABLE &t) { return r.Contains(t.VendorTable); }))
      p->UpdateSystemTable();
  }
  dlclose(impl_->module);
  unlink(impl_->temp_path.c_str());
}

EFI_HANDLE LoadedDriver::ImageHandle() const { return impl_->record.image; }
EFI_STATUS LoadedDriver::EntryStatus() const { return impl_->entry_status; }
EFI_LOADED_IMAGE_PROTOCOL *LoadedDriver::LoadedImage() const { return &impl_->record.loaded_image; }
void *LoadedDriver::Symbol(const char *name) const { return dlsym(impl_->module, name); }
bool LoadedDriver::DeadLooped() const { return impl_->dead_looped; }
bool LoadedDriver::Hung() const { return impl_->hung; }

bool LoadedDriver::Run(const std::function<void()> &f) {
  if (impl_->record.platform == nullptr) throw std::logic_error("LoadedDriver::Run after its Platform was destroyed");
  return impl_->Run(f);
}

EFI_STATUS LoadedDriver::Unload() {
  Impl *d = impl_.get();
  if (d->record.platform == nullptr) throw std::logic_error("LoadedDriver::Unload after its Platform was destroyed");
  d->unload_status = EFI_ABORTED;
  d->Run([d] { d->unload_status = d->record.platform->UnloadImage(d->record.image); });
  return d->unload_status;
}

std::string ModulePath(const std::string &file_name) { return std::string(VP_MODULE_DIR) + "/" + file_name; }

}  // namespace vp
