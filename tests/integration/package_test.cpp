// Operation 24: one image out of a multi-image package, by the name the
// caller wants.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/flashdrv_fixture.h"
#include "tests/support/log_volume.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A package file: headers as the packaging tool writes them, each image
// right behind its header (and its stored name).
class Package {
 public:
  // Appends the text's characters without a terminator.
  Package &Raw(const std::string &text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  // "$ROM_PACK" or "$ROM_Pnn_" and its image; further images carry a name.
  Package &Image(const std::string &signature, const Bytes &image, const char *name = nullptr) {
    // A header is a 9-character signature plus two 4-byte fields, 17 bytes in all. The offset
    // counts from the header's start and skips the name with its terminator: "var2.fd" takes 8
    // bytes, giving offset 25.
    const uint32_t name_bytes = name ? uint32_t(strlen(name) + 1) : 0;
    return Header(signature, 17 + name_bytes, uint32_t(image.size()), name).Add(image);
  }
  // A header whose offset and size are given as they are.
  Package &Header(const std::string &signature, uint32_t offset, uint32_t size, const char *name = nullptr) {
    // The offset and size follow the signature; a name, when given, follows them with its
    // terminator.
    Raw(signature).U32(offset).U32(size);
    if (name) bytes_.insert(bytes_.end(), name, name + strlen(name) + 1);
    return *this;
  }
  Package &Index(uint8_t count, const std::string &first_name) {
    // The index header is "$EXT_PACK", a zero 32-bit field, the image count as one byte, then the
    // first image's name and its terminator.
    Raw("$EXT_PACK").U32(0);
    bytes_.push_back(count);
    return Raw(first_name).Add({0});
  }
  Package &Add(const Bytes &data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  Bytes &bytes() { return bytes_; }

 private:
  Package &U32(uint32_t v) {
    // Low byte first: 0x11 becomes 11 00 00 00.
    for (int i = 0; i < 4; i++) bytes_.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Bytes bytes_;
};

// Distinct fill bytes and sizes let a returned image show which one it is.
const Bytes kFirst(64, 0x11), kSecond(48, 0x22), kThird(32, 0x33);

// Images 1 to 3 named main.fd, var2.fd and var3.fd, with BiosCount 3.
Package ThreeImages() {
  Package p;
  // Sixteen 0xFF bytes come first, so the first header does not sit at the start of the file.
  p.Add(Bytes(16, 0xFF)).Image("$ROM_PACK", kFirst).Index(3, "main.fd");
  p.Image("$ROM_P01_", kSecond, "var2.fd").Image("$ROM_P02_", kThird, "var3.fd");
  return p;
}

class PackageTest : public test::FlashDriverTest {
 protected:
  void SetUp() override {
    LoadDriver();
    platform_.ClearConsole();  // a platform without the flash service says so at load
  }

  struct Result {
    EFI_STATUS status;
    void *image;
    uint32_t size;
    Bytes data;
  };
  // Operation 24; the image it returns is freed again, and nothing else may
  // stay allocated (the log's buffer comes with the first log line).
  Result Load(Bytes &package, const std::u16string &name, bool logging = false) {
    const size_t blocks = platform_.PoolBlocksInUse();
    // The outputs start as 0x1234 and 0x5678, so a test can tell whether the call wrote them.
    Result r{0, reinterpret_cast<void *>(0x1234), 0x5678, {}};
    r.status = protocol_->LoadPackageFD(package.data(), uint32_t(package.size()), const_cast<CHAR16 *>(name.c_str()),
                                        &r.image, &r.size);
    // The copy is taken before the image goes back to the pool.
    if (r.status == EFI_SUCCESS && r.image) {
      r.data.assign(static_cast<uint8_t *>(r.image), static_cast<uint8_t *>(r.image) + r.size);
      platform_.BootServices()->FreePool(r.image);
    }
    if (!logging) EXPECT_EQ(platform_.PoolBlocksInUse(), blocks);
    return r;
  }
};

TEST_F(PackageTest, PicksTheImageByName) {
  Package late_copy = ThreeImages();
  late_copy.Image("$ROM_P02_", Bytes(8, 0x44), "var3.fd");  // a second "$ROM_P02_": the first one counts
  Package single;
  // With no index header the name is not looked at.
  single.Image("$ROM_PACK", kFirst);
  // BiosCount 1 leaves header 01 out of the search, so its name is not matched and the first image
  // comes back.
  Package one_image = Package().Image("$ROM_PACK", kFirst).Index(1, "main.fd").Image("$ROM_P01_", kSecond, "v.fd");
  // There is no header 01, yet header 02 still counts under BiosCount 3.
  Package gap = Package().Image("$ROM_PACK", kFirst).Index(3, "main.fd").Image("$ROM_P02_", kThird, "var3.fd");
  struct Case {
    const char *what;
    Package package;
    std::u16string name;
    Bytes image;
  };
  const Case cases[] = {
      {"empty name: the first image", ThreeImages(), u"", kFirst},
      {"the first image's own name", ThreeImages(), u"main.fd", kFirst},
      {"a further image", ThreeImages(), u"var2.fd", kSecond},
      {"the last image", ThreeImages(), u"var3.fd", kThird},
      {"the first occurrence of a header", late_copy, u"var3.fd", kThird},
      {"no index header: a single-image package", single, u"anything.fd", kFirst},
      {"BiosCount 1: the first image", one_image, u"v.fd", kFirst},
      {"header 02 found, 01 missing", gap, u"var3.fd", kThird},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, since Load needs mutable bytes and the cases are const.
    Package package = c.package;
    Result r = Load(package.bytes(), c.name);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.data, c.image);
  }
  EXPECT_EQ(platform_.ConsoleText(), u"");
}

TEST_F(PackageTest, RefusesPackagesWithoutTheWantedImage) {
  const std::string long_name(70, 'n');
  Package long_names = Package().Image("$ROM_PACK", kFirst).Index(2, "main.fd");
  long_names.Image("$ROM_P01_", kSecond, long_name.c_str());
  struct Case {
    const char *what;
    Package package;
    std::u16string name;
    EFI_STATUS status;
  };
  // EFI_VOLUME_FULL comes back when the first image is unusable: its header is missing or cut
  // short, its image is empty or ends past the file, or its offset wraps, as 0xFFFFFFF0 + 0x20
  // gives 0x10 in 32 bits. EFI_BAD_BUFFER_SIZE comes back when no further image within BiosCount
  // has the wanted name. With count 2 only header 01 is looked at, and a stored name without a
  // terminator or an image past the end does not match.
  const Case cases[] = {
      {"no first-image header", Package().Index(2, "main.fd").Image("$ROM_P01_", kSecond, "var2.fd"), u"var2.fd",
       EFI_VOLUME_FULL},
      {"first image reaching past the end", Package().Header("$ROM_PACK", 17, 4096).Add(kFirst), u"", EFI_VOLUME_FULL},
      {"first image offset wrapping 32 bits", Package().Header("$ROM_PACK", 0xFFFFFFF0, 0x20).Add(kFirst), u"",
       EFI_VOLUME_FULL},
      {"empty first image", Package().Header("$ROM_PACK", 17, 0).Add(kFirst), u"", EFI_VOLUME_FULL},
      {"a header cut by the end of the file", Package().Raw("$ROM_PACK").Add({17, 0}), u"", EFI_VOLUME_FULL},
      {"no such name", ThreeImages(), u"other.fd", EFI_BAD_BUFFER_SIZE},
      {"names compare case-sensitively", ThreeImages(), u"VAR2.FD", EFI_BAD_BUFFER_SIZE},
      {"BiosCount 0", Package().Image("$ROM_PACK", kFirst).Index(0, "main.fd").Image("$ROM_P01_", kSecond, "v.fd"),
       u"v.fd", EFI_BAD_BUFFER_SIZE},
      {"image beyond BiosCount", Package().Image("$ROM_PACK", kFirst).Index(2, "m").Image("$ROM_P02_", kThird, "v"),
       u"v", EFI_BAD_BUFFER_SIZE},
      {"further image reaching past the end",
       Package().Image("$ROM_PACK", kFirst).Index(2, "main.fd").Header("$ROM_P01_", 25, 4096, "var2.fd"), u"var2.fd",
       EFI_BAD_BUFFER_SIZE},
      {"stored name without its terminator",
       Package().Image("$ROM_PACK", kFirst).Index(2, "main.fd").Header("$ROM_P01_", 17, 4).Raw("var2.fd"), u"var2.fd",
       EFI_BAD_BUFFER_SIZE},
      {"only 63 characters of a stored name count", long_names, std::u16string(long_name.begin(), long_name.end()),
       EFI_BAD_BUFFER_SIZE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Package package = c.package;
    platform_.ClearConsole();
    Result r = Load(package.bytes(), c.name);
    EXPECT_EQ(r.status, c.status);
    // A first-image refusal leaves the outputs untouched and prints nothing. A failed name search
    // sets them to null and 0 and prints one console line.
    if (c.status == EFI_VOLUME_FULL) {
      // Refused before anything was copied: the outputs are the caller's.
      EXPECT_EQ(r.image, reinterpret_cast<void *>(0x1234));
      EXPECT_EQ(r.size, 0x5678u);
      EXPECT_EQ(platform_.ConsoleUtf8(), "");
    } else {
      EXPECT_EQ(r.image, nullptr);
      EXPECT_EQ(r.size, 0u);
      EXPECT_EQ(platform_.ConsoleUtf8(), "LoadPackageFD (NO match)\r\n");
    }
  }
}

TEST_F(PackageTest, MatchesTheFirst63CharactersOfALongStoredName) {
  const std::string long_name(70, 'n');
  Package package = Package().Image("$ROM_PACK", kFirst).Index(2, "main.fd");
  package.Image("$ROM_P01_", kSecond, long_name.c_str());
  // 63 characters match the stored 70-character name, since only its first 63 are compared.
  Result r = Load(package.bytes(), std::u16string(63, u'n'));
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.data, kSecond);
}

TEST_F(PackageTest, LogsTheSearch) {
  test::LogVolume volume(platform_);
  ASSERT_TRUE(volume.OpenLog(*driver_, 4));
  // Header 01's image lies beyond the file: its name is still looked at.
  Package package = Package().Add(Bytes(16, 0xFF)).Image("$ROM_PACK", kFirst).Index(3, "main.fd");
  package.Header("$ROM_P01_", 0x10000, 4, "var2.fd").Image("$ROM_P02_", kThird, "var3.fd");
  EXPECT_EQ(Load(package.bytes(), u"var3.fd", true).data, kThird);
  const std::string log = volume.Read();
  // Each further signature is logged with its length, 9, and the exit line marks the result as not
  // the first image.
  for (const char *line : {"pwcFDName - var3.fd\r\n", "pbyRomSign - $ROM_PACK\r\n", "pbyExtSign - $EXT_PACK\r\n",
                           "PackImage - main.fd\r\n", "BiosCount - 3\r\n", "pbyExtRomSign - $ROM_P01_(9)\r\n",
                           "ExtRomHdr->pcFilename - var2.fd\r\n", "pbyExtRomSign - $ROM_P02_(9)\r\n",
                           "ExtRomHdr->pcFilename - var3.fd\r\n", "<=== LoadPackageFD(NOT 1st)\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

}  // namespace
