// Caller input: a multi-image package (operation 24) and the image name the
// caller asks for. Input: a length byte and that many UTF-16 characters of
// the name, then the package.
#include "flashdrv/core/driver.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::FlashBench &bench = fuzz::FlashBench::Get();
  fuzz::Input in(data, size);
  std::u16string name = in.Text16();
  std::vector<uint8_t> package = in.Rest();
  std::unique_ptr<UINT8[]> copy(new UINT8[package.size() + 1]);
  if (!package.empty()) memcpy(copy.get(), package.data(), package.size());
  std::unique_ptr<CHAR16[]> fd_name(new CHAR16[name.size() + 1]);
  if (!name.empty()) memcpy(fd_name.get(), name.data(), name.size() * 2);
  fd_name[name.size()] = 0;
  bench.Run([&] {
    VOID *image = nullptr;
    UINT32 image_size = 0;
    EFI_STATUS status = bench.protocol->LoadPackageFD(copy.get(), static_cast<UINT32>(package.size()), fd_name.get(),
                                                      &image, &image_size);
    if (image != nullptr) {
      // The copy the caller receives lies inside a block of its size.
      auto block = bench.platform.FindAllocation(image);
      if (EFI_ERROR(status) || !block || image_size > block->size) fuzz::Finding("LoadPackageFD hands out a bad image");
      bench.platform.BootServices()->FreePool(image);
    }
  });
  bench.NextInput();
  return 0;
}
