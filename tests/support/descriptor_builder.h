// Test images of descriptor-mode flash parts: a fill that differs from byte
// to byte (so a misplaced copy shows), a flash descriptor listing the given
// regions with the BIOS master's access to each, and an optional BIOS version
// data table. Used both as the flash part's contents and as new images.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "vplatform/firmware/flash_descriptor.h"

namespace test {

class DescriptorBuilder {
 public:
  // An image of `size` bytes; `seed` tells images of one test apart.
  explicit DescriptorBuilder(uint32_t size, uint8_t seed = 0x31) : size_(size), seed_(seed) {}

  // A region by its descriptor number (0 DESC, 1 BIOS, 2 ME, 3 GbE, 4
  // Platform Data, 5 and up unnamed); `full` grants the BIOS master read and
  // write access to it.
  DescriptorBuilder &Region(uint8_t number, uint32_t offset, uint32_t size, bool full = true) {
    regions_.push_back(vp::RegionLayout{number, offset, size, true, full});
    return *this;
  }
  // Region registers the descriptor holds (5 unless more are listed).
  DescriptorBuilder &RegionCount(uint32_t count) {
    region_count_ = count;
    return *this;
  }
  // Where the region and master sections lie inside the descriptor's 4 KB.
  DescriptorBuilder &Sections(uint32_t region_section, uint32_t master_section) {
    region_section_ = region_section;
    master_section_ = master_section;
    return *this;
  }
  DescriptorBuilder &Bvdt(uint32_t offset, std::string version, std::string model) {
    bvdt_ = true;
    bvdt_offset_ = offset;
    version_ = std::move(version);
    model_ = std::move(model);
    return *this;
  }
  // No descriptor at all (the image starts with its fill).
  DescriptorBuilder &NoDescriptor() {
    descriptor_ = false;
    return *this;
  }

  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> image(size_);
    for (uint32_t i = 0; i < size_; i++) image[i] = static_cast<uint8_t>(seed_ + i * 13 + (i >> 9));
    if (descriptor_) {
      std::vector<uint8_t> head(vp::kDescriptorBytes);
      vp::WriteDescriptor(head, regions_, region_count_, region_section_, master_section_);
      std::copy(head.begin(), head.begin() + std::min<size_t>(head.size(), image.size()), image.begin());
    }
    if (bvdt_) vp::WriteBvdt(image, bvdt_offset_, version_, model_);
    image.resize(size_);
    return image;
  }

  // The same bytes `size` bytes long from `offset`: a region image.
  std::vector<uint8_t> Slice(uint32_t offset, uint32_t size) const {
    std::vector<uint8_t> image = Build();
    return std::vector<uint8_t>(image.begin() + offset, image.begin() + offset + size);
  }

 private:
  uint32_t size_;
  uint8_t seed_;
  std::vector<vp::RegionLayout> regions_;
  uint32_t region_count_ = 5;
  uint32_t region_section_ = vp::kDefaultRegionSection;
  uint32_t master_section_ = vp::kDefaultMasterSection;
  bool descriptor_ = true;
  bool bvdt_ = false;
  uint32_t bvdt_offset_ = 0;
  std::string version_, model_;
};

}  // namespace test
