// Builds the images the tests hand to the driver: a BIOS image with its
// version data table, the RBU container and the secure container. Every
// layout is written out here field by field, so a test shows what it feeds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace test::image {

using Bytes = std::vector<uint8_t>;

// Offsets inside the version data table.
constexpr size_t kBvdtVersion = 13;
constexpr size_t kBvdtModelName = 38;
constexpr size_t kRbuUnit = 0x80000;

inline void Put(Bytes &image, size_t at, const void *data, size_t size) {
  if (image.size() < at + size) image.resize(at + size, 0);
  memcpy(image.data() + at, data, size);
}
inline void Put(Bytes &image, size_t at, const std::string &text) { Put(image, at, text.data(), text.size()); }
inline void Put32(Bytes &image, size_t at, uint32_t value) { Put(image, at, &value, 4); }
inline void Put16(Bytes &image, size_t at, uint16_t value) { Put(image, at, &value, 2); }

// Filler that holds no '$' and no NUL, so no signature or text forms by chance.
inline Bytes Filler(size_t size, uint8_t seed = 0x41) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(0x41 + (i * 7 + seed + (i >> 9)) % 26);
  return bytes;
}

// "$BVDT" at `at`, the version field ('$', text, NUL) at +13, the model-name
// field at +38. A version longer than 23 characters runs into the model field,
// which is written last.
inline void PutBvdt(Bytes &image, size_t at, const std::string &version, const std::string &model) {
  Put(image, at, "$BVDT");
  Put(image, at + kBvdtVersion, "$" + version + std::string(1, '\0'));
  Put(image, at + kBvdtModelName, "$" + model + std::string(1, '\0'));
}

inline Bytes BiosImage(size_t size, const std::string &version, const std::string &model, size_t bvdt_at = 0x100) {
  Bytes image = Filler(size);
  PutBvdt(image, bvdt_at, version, model);
  return image;
}

inline uint8_t ByteSum(const Bytes &image) {
  uint8_t sum = 0;
  for (uint8_t b : image) sum = static_cast<uint8_t>(sum + b);
  return sum;
}
// Changes the byte at `at` so that all bytes sum to 0 modulo 256.
inline void ZeroByteSum(Bytes &image, size_t at) { image[at] = static_cast<uint8_t>(image[at] - ByteSum(image)); }

// The CRC of RBU containers, bit by bit: reflected CRC-32 (polynomial
// 0x04C11DB7), initial value all ones, no final inversion.
inline uint32_t RbuCrc(const uint8_t *data, size_t size) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < size; i++) {
    crc ^= data[i];
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return crc;
}

struct RbuLayout {
  uint8_t header_length = 16;
  std::optional<uint16_t> bis_length;  // a "$BIS" block of this length behind the header
  size_t tail = 0;                     // bytes behind the two CRC values, cut off by the parser
};

// "$RBU", the header length, an optional "$BIS" block, the BIOS, the BIOS CRC
// (over header end to BIOS end) and the image CRC (over everything before it).
inline Bytes RbuImage(const Bytes &bios, RbuLayout layout = {}) {
  Bytes image;
  Put(image, 0, "$RBU");
  image.resize(layout.header_length, 0);
  if (layout.header_length > 4) image[4] = layout.header_length;
  if (layout.bis_length) {
    Put(image, layout.header_length, "$BIS");
    Put16(image, layout.header_length + 4, *layout.bis_length);
    image.resize(layout.header_length + *layout.bis_length, 0);
  }
  size_t data = image.size();
  Put(image, data, bios.data(), bios.size());
  size_t end = image.size();
  Put32(image, end, RbuCrc(image.data() + layout.header_length, end - layout.header_length));
  Put32(image, end + 4, RbuCrc(image.data(), end + 4));
  Bytes tail = Filler(layout.tail, 0x33);
  image.insert(image.end(), tail.begin(), tail.end());
  return image;
}

// The secure image signature: "$TSB" and the GUID {DDA13833-C342-4EAE-B5C9-C2D7D613DBB8}.
inline Bytes SecureSignature() {
  Bytes s;
  Put(s, 0, "$TSB");
  const uint8_t guid[16] = {0x33, 0x38, 0xA1, 0xDD, 0x42, 0xC3, 0xAE, 0x4E,
                            0xB5, 0xC9, 0xC2, 0xD7, 0xD6, 0x13, 0xDB, 0xB8};
  Put(s, 4, guid, sizeof guid);
  return s;
}

struct SecureLayout {
  bool signature = true;
  std::optional<std::string> tool_version = "1.2d";  // text behind "T#EFI#DRV_"; none: no marker
  std::optional<uint32_t> bios_size;                 // the size field, when it should lie
  std::optional<uint32_t> ec_size;
};

// The signature, the tool marker, then the BIOS and EC areas, each a 16-byte
// tag, capacity, size and data.
inline Bytes SecureContainer(const Bytes &bios, const Bytes &ec = {}, SecureLayout layout = {}) {
  Bytes image = Filler(0x40, 0x21);
  if (layout.signature) {
    Bytes s = SecureSignature();
    Put(image, 0x10, s.data(), s.size());
  }
  size_t at = 0x40;
  if (layout.tool_version) {
    Put(image, at, "T#EFI#DRV_" + *layout.tool_version + std::string(1, '\0') + "    ");
    at = image.size();
  }
  auto area = [&](const std::string &tag, const Bytes &data, std::optional<uint32_t> size) {
    Put(image, at, tag);
    Put32(image, at + 16, static_cast<uint32_t>(data.size()));
    Put32(image, at + 20, size.value_or(static_cast<uint32_t>(data.size())));
    Put(image, at + 24, data.data(), data.size());
    at = image.size();
  };
  area("$_TFLASH_BIOSIMG", bios, layout.bios_size);
  if (!ec.empty() || layout.ec_size) area("$_TFLASH_EC_IMG_", ec, layout.ec_size);
  return image;
}

// A PFAT image: the BIOS data (N blocks of D bytes), the header ("$PFATHDR",
// N, C, D at +0x0C, +0x10, +0x14, then N records of C bytes) and the
// certificate ("$PFATCER", B at +0x10, the byte-sum checksum at +0x14, then N
// certificates of B bytes). Fields can be made to lie after the layout is
// built; the checksum is computed last.
struct PfatLayout {
  uint32_t record = 0x20;
  uint32_t signature = 0x40;
  std::optional<uint32_t> blocks, record_field, data_field, signature_field;
  bool valid_checksum = true;
};
struct Pfat {
  Bytes image;
  uint32_t header, certificate;
};
inline uint32_t ByteSum32(const Bytes &image) {
  uint32_t sum = 0;
  for (uint8_t b : image) sum += b;
  return sum;
}
inline Pfat PfatImage(const Bytes &bios, uint32_t data_size, PfatLayout layout = {}) {
  uint32_t n = static_cast<uint32_t>(bios.size() / data_size);
  Pfat p{bios, static_cast<uint32_t>(bios.size()), 0};
  Put(p.image, p.header, "$PFATHDR");
  Put32(p.image, p.header + 0x0C, layout.blocks.value_or(n));
  Put32(p.image, p.header + 0x10, layout.record_field.value_or(layout.record));
  Put32(p.image, p.header + 0x14, layout.data_field.value_or(data_size));
  for (uint32_t i = 0; i < n; i++) {
    Bytes record = Filler(layout.record, static_cast<uint8_t>(0x50 + i));
    Put32(record, 0, i);
    Put(p.image, p.header + 0x20 + i * layout.record, record.data(), record.size());
  }
  p.certificate = static_cast<uint32_t>(p.image.size());
  Put(p.image, p.certificate, "$PFATCER");
  Put32(p.image, p.certificate + 0x10, layout.signature_field.value_or(layout.signature));
  Put32(p.image, p.certificate + 0x14, 0);
  for (uint32_t i = 0; i < n; i++) {
    Bytes signature = Filler(layout.signature, static_cast<uint8_t>(0x90 + i));
    Put(p.image, p.certificate + 0x20 + i * layout.signature, signature.data(), signature.size());
  }
  p.image.resize(std::max<size_t>(p.image.size(), p.certificate + 0x20));
  Put32(p.image, p.certificate + 0x14, ByteSum32(p.image) + (layout.valid_checksum ? 0 : 1));
  return p;
}

}  // namespace test::image
