// Writes the seed corpus of every harness into <dir>/<harness>/: texts and
// images built with the test image builder, in each harness's input layout.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/device_steps.h"
#include "fuzz/firmware_steps.h"
#include "tests/support/descriptor_builder.h"
#include "tests/support/image_builder.h"
#include "vplatform/firmware/hostile_firmware.h"

namespace {

namespace fs = std::filesystem;
namespace img = test::image;
using Bytes = std::vector<uint8_t>;

fs::path g_root;

void Write(const std::string &harness, const std::string &name, const Bytes &data) {
  fs::create_directories(g_root / harness);
  std::ofstream(g_root / harness / name, std::ios::binary)
      .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}
Bytes Text(const std::string &text) { return Bytes(text.begin(), text.end()); }
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Wide(const std::u16string &text) {
  Bytes out(text.size() * 2);
  if (!out.empty()) memcpy(out.data(), text.data(), out.size());
  return out;
}

const char *const kIniTexts[] = {
    "[LOG_FILE]\r\nFlag = 1\r\n  Level = 9  \r\nFileName = Flash.Log\r\n",
    "[Others]\n;DisableVerify=1\nVerifyErrorRetry=7;x\nSMIErrorRetry=300\nSMIErrorRetryDelay=4294967297\n",
    "[AC_Adapter]\nBatteryCheck=1\nBatteryBound=30\n[Log_file]\nFlag=0\n",
    "[Platform_Check]\nFlag=1\nPlatformName1=TX-300\nPlatformName20=TX-9\n[PlatformVersion]\nFlag=1\nVersion3=V3\n"
    "[CommonFlash]\nSwitchString=-a -b\nErrorMsg0A=Ten\n",
    "[ForceFlash]\nALL=2\nLogo=1\nType#05=0\nType#1f=1\nCPU_Microcode=1\nType#FE=1\nType#03=2\nOEM_NVS=1\nALP=1\n",
    "[FlashComplete]\nAction=1\n[FlashSecureBIOSOverride]\nEnableFlashSecureBIOSOverride=1\nAction=3\n",
    "[Bios_Version_Check]\nFlag=1\n[MessageStringTable]\nMessageStringA01=Not %s here\r\n",
    "[MULTI_FD]\nFlag=1\nFD#00 = ID,VP-2000,old.fd,old.me,old.ini\nFD#01 = IO,80,FF,5A,one.fd,one.me,one.ini\n"
    "FD#07 = PCI,0,1F,0,0,FFFF,8086,lpc.fd,lpc.me,lpc.ini\nFD#08 = PCIIO,0,1F,0,0,FFFF,8086,80,FF,5A,b.fd,b.me,b.ini\n",
    "[Region]\nDESC=1\nBIOS=1\nME=0\nGbE=1\nPDR=1\n[ForceFlash]\nPEI=1\nDXE=1\n",
};

void SettingsSeeds() {
  int n = 0;
  for (const char *text : kIniTexts) {
    Write("settings", "text" + std::to_string(n), Concat({{0}, Text(text)}));
    Write("settings", "variable" + std::to_string(n++), Concat({{1}, Text(text)}));
  }
}

void CommandLineSeeds() {
  const std::u16string lines[] = {u"-bios -ec", u"-s -v -all -n", u"-pq -rb -fsa:0,1000 -mfd:x.fd",
                                  u"-bios /desc /me -log:flash.log"};
  const Bytes filters[] = {{}, Bytes(8, 0xFF), Bytes(3, 0xFF), {0x5A, 0x00, 0xFF, 0x0F}};
  int n = 0;
  for (const Bytes &filter : filters)
    for (const std::u16string &line : lines) {
      int i = n++;
      Write("command_line", "line" + std::to_string(i),
            Concat({{static_cast<uint8_t>(filter.size())}, filter, {static_cast<uint8_t>(i & 1)}, Wide(line)}));
    }
}

// Package headers as the packaging tool writes them: signature, image offset
// from the header, image size, the stored name of a further image.
Bytes PackHeader(const std::string &signature, const Bytes &image, const std::string &name = "") {
  uint32_t offset = static_cast<uint32_t>(17 + (name.empty() ? 0 : name.size() + 1));
  uint32_t size = static_cast<uint32_t>(image.size());
  Bytes out = Text(signature);
  out.insert(out.end(), reinterpret_cast<uint8_t *>(&offset), reinterpret_cast<uint8_t *>(&offset) + 4);
  out.insert(out.end(), reinterpret_cast<uint8_t *>(&size), reinterpret_cast<uint8_t *>(&size) + 4);
  if (!name.empty()) out = Concat({out, Text(name), {0}});
  return Concat({out, image});
}

void PackageSeeds() {
  Bytes first(64, 0x11), second(48, 0x22), third(32, 0x33);
  Bytes index = Concat({Text("$EXT_PACK"), {0, 0, 0, 0, 3}, Text("main.fd"), {0}});
  Bytes three = Concat({Bytes(16, 0xFF), PackHeader("$ROM_PACK", first), index,
                        PackHeader("$ROM_P01_", second, "var2.fd"), PackHeader("$ROM_P02_", third, "var3.fd")});
  auto name = [](const std::u16string &text) { return Concat({{static_cast<uint8_t>(text.size())}, Wide(text)}); };
  Write("package", "first", Concat({name(u""), three}));
  Write("package", "second", Concat({name(u"var2.fd"), three}));
  Write("package", "third", Concat({name(u"var3.fd"), three}));
  Write("package", "missing", Concat({name(u"none.fd"), three}));
  Write("package", "single", Concat({name(u"x.fd"), PackHeader("$ROM_PACK", first)}));
}

void FormatSeeds() {
  const std::u16string texts[] = {u"main.fd", u"Please do not remove the AC power!\r\nSecond line\n\nThird",
                                  u"100% %s %d %r", std::u16string(300, u'x')};
  int n = 0;
  for (const std::u16string &text : texts)
    for (uint8_t choice : {0, 0x13, 0x25}) {
      int i = n++;
      Write("format", "text" + std::to_string(i), Concat({{choice, static_cast<uint8_t>(i * 37), 0, 80}, Wide(text)}));
    }
}

Bytes ImageInput(uint16_t switches, uint32_t rom_size, const Bytes &image, uint16_t interface_version = 0x1808) {
  Bytes head(8);
  memcpy(&head[0], &switches, 2);
  memcpy(&head[2], &interface_version, 2);
  memcpy(&head[4], &rom_size, 4);
  return Concat({head, image});
}

void ImageSeeds() {
  constexpr uint16_t kChecksum = 1 << 0, kModel = 1 << 2, kVersion = 1 << 3, kBios = 1 << 5, kEc = 1 << 8,
                     kFormat = 1 << 10, kSecure = 1 << 15;
  Bytes bios = img::BiosImage(0x10000, "VP2K.1.00.06", "VP-2000");
  img::ZeroByteSum(bios, 0x8000);
  Write("image", "bios", ImageInput(kChecksum | kModel | kVersion, 0, bios));
  Write("image", "bios_format", ImageInput(kModel | kVersion | kFormat, 0, bios));
  Write("image", "older", ImageInput(kModel | kVersion, 0, img::BiosImage(0x4000, "VP2K.1.00.04", "VP-2000", 0x40)));
  Write("image", "rbu", ImageInput(kChecksum, 0x10000, img::RbuImage(bios, {16, 0x20, 0x10})));
  Write("image", "secure",
        ImageInput(kSecure | kEc, 0x10000, img::SecureContainer(bios, img::Filler(0x800, 3), {true, "1.2d"})));
  Bytes ec_and_bios = Concat({img::Filler(0x1000, 9), bios});
  Write("image", "ec_in_front", ImageInput(kEc, 0x10000, ec_and_bios));
  test::DescriptorBuilder part(0x80000);
  part.Region(0, 0, 0x1000)
      .Region(1, 0x40000, 0x40000)
      .Region(2, 0x1000, 0x3F000)
      .Bvdt(0x40100, "VP2K.1.00.06", "VP-2000");
  Write("image", "region_bios", ImageInput(kBios, 0x80000, part.Slice(0x40000, 0x40000)));
  Write("image", "descriptor", ImageInput(kBios | (1 << 7), 0x80000, part.Build()));
}

// A BIOS image for the small board of the whole-update harnesses, its
// version table in the BIOS region (the upper half).
Bytes SmallBoardBios(const std::string &version) {
  Bytes bios = img::BiosImage(fuzz::kSmallRomSize, version, "VP-2000", 0x8100);
  img::ZeroByteSum(bios, 0x20);
  return bios;
}

void UpdateSeeds() {
  Bytes bios = SmallBoardBios("VP2K.1.00.06");
  Write("update", "bios", Concat({{0x04}, bios}));
  Write("update", "bios_compare", Concat({{0x62}, bios}));
  Write("update", "older", Concat({{0x00}, SmallBoardBios("VP2K.1.00.04")}));
  Write("update", "ec_in_front", Concat({{0x08}, img::Filler(0x1000, 0x61), bios}));
  Write("update", "rbu", Concat({{0x00}, img::RbuImage(bios)}));
  Write("update", "pfat", Concat({{0x01}, img::PfatImage(bios, 0x4000).image}));
}

// Secure harness input: switches, EC size, the 48h/4Ch answers, the image.
Bytes SecureInput(uint16_t switches, const Bytes &answers, const Bytes &image, uint32_t ec_size = 0) {
  Bytes head(8);
  uint16_t answer_bytes = static_cast<uint16_t>(answers.size());
  memcpy(&head[0], &switches, 2);
  memcpy(&head[2], &ec_size, 4);
  memcpy(&head[6], &answer_bytes, 2);
  return Concat({head, answers, image});
}
// One 48h or 4Ch answer: AL, AH, ECX.
Bytes SecureAnswer(uint8_t al, uint8_t ah = 0, uint32_t ecx = 0) {
  Bytes out{al, ah, 0, 0, 0, 0};
  memcpy(&out[2], &ecx, 4);
  return out;
}

// A region map answer (17h) for the small board: the current part's
// descriptor, GbE, ME and BIOS regions, and an empty list for the new image.
Bytes RegionMapAnswer() {
  struct Region {
    uint8_t type;
    uint32_t offset, size;
    uint8_t access;
  } regions[] = {{0, 0, 0x1000, 1}, {1, 0x8000, 0x8000, 1}, {2, 0x3000, 0x5000, 0}, {3, 0x1000, 0x2000, 1}};
  Bytes list(0x101, 0);
  size_t at = 0;
  for (const Region &r : regions) {
    list[at] = r.type;
    memcpy(&list[at + 1], &r.offset, 4);
    memcpy(&list[at + 5], &r.size, 4);
    list[at + 9] = r.access;
    at += 10;
  }
  list[at] = 0xFF;
  list[0x100] = 0xFF;
  return Concat({SecureAnswer(0), list});
}

void SecureSeeds() {
  constexpr uint16_t kSecureUpdate = 1 << 0, kCapsule = 1 << 1, kOem = 1 << 2, kEcWithBios = 1 << 3,
                     kBiosRegion = 1 << 4, kNoModelCheck = 1 << 6, kEcArea = 1 << 7, kInPool = 1 << 8,
                     kHostileRegionMap = 1 << 10;
  constexpr uint8_t kNotSupported = 0xEF;
  Bytes bios = SmallBoardBios("VP2K.1.00.06");
  Bytes ec = img::Filler(0x10000, 0x13);  // an EC part's size: 64 KB and up
  Bytes container = img::SecureContainer(bios, ec);
  // Operation 1 on a signed container: the model takes it, or the answers
  // say: 48h offered, 4Ch not, the capsule taken with a shutdown action.
  Write("secure", "capsule", SecureInput(kCapsule, {}, container));
  Write("secure", "capsule_in_pool", SecureInput(kCapsule | kInPool, {}, container));
  Write(
      "secure", "capsule_answered",
      SecureInput(kCapsule, Concat({SecureAnswer(0), SecureAnswer(kNotSupported), SecureAnswer(0, 0, 2)}), container));
  Write("secure", "older_signer", SecureInput(kCapsule, {}, img::SecureContainer(bios, ec, {true, std::nullopt})));
  // Operation 1 on a normal image with the OEM secure flash: flashed by the
  // firmware, or refused with the normal write allowed to go on.
  Write("secure", "oem", SecureInput(kOem, {}, bios));
  Write("secure", "oem_continue",
        SecureInput(kOem | kNoModelCheck, Concat({SecureAnswer(kNotSupported), SecureAnswer(0), SecureAnswer(0, 0x02)}),
                    bios));
  // Operation 6: a whole ROM with an EC image, an EC image in front of the
  // ROM, the BIOS region alone.
  Write("secure", "update_with_ec", SecureInput(kSecureUpdate | kEcArea, {}, Concat({bios, ec}), 0x10000));
  Write("secure", "update_ec_in_front", SecureInput(kSecureUpdate | kEcWithBios | kEcArea, {}, Concat({ec, bios})));
  Write("secure", "update_bios_region",
        SecureInput(kSecureUpdate | kBiosRegion, {}, Bytes(bios.begin() + 0x8000, bios.end())));
  Write("secure", "update_bios_region_answered",
        SecureInput(kSecureUpdate | kBiosRegion | kHostileRegionMap, RegionMapAnswer(),
                    Bytes(bios.begin() + 0x8000, bios.end())));
}

// The firmware model's own answers to each set of steps, recorded; replayed
// through the hostile firmware they take the driver the same way.
void FirmwareSeeds() {
  static const vp::FirmwareConfig config = fuzz::FirmwareHarnessConfig();
  fuzz::FlashBench &bench = fuzz::FlashBench::Get(&config);
  vp::HostileFirmware hostile(bench.platform, *bench.firmware);
  for (uint8_t steps :
       {0, int(fuzz::kStepRegions), int(fuzz::kStepReadRom), int(fuzz::kStepSecure), int(fuzz::kStepSecure | 7 << 3)}) {
    hostile.Record();
    uint8_t *rom = bench.FirmwareBuffer(fuzz::kRomBytes);
    uint8_t *image = bench.FirmwareBuffer(fuzz::SecureImageBytes(steps));
    bench.driver->Run([&] { fuzz::RunFirmwareSteps(bench, steps, rom, image); });
    bench.NextInput();
    Write("firmware", "steps" + std::to_string(steps), Concat({{steps}, hostile.Recorded()}));
    hostile.Answer(nullptr, 0);
  }
}

// The device's own conversation with the updater, recorded: a device that
// is up to date, one that needs the new firmware, one that reports nothing.
void DeviceSeeds() {
  fuzz::DeviceBench &bench = fuzz::DeviceBench::Get();
  struct Seed {
    const char *name;
    uint64_t tsc_hz;
    std::optional<std::array<uint8_t, 4>> version;
  } seeds[] = {{"current", 2000000000, std::array<uint8_t, 4>{1, 3, 0x41, 0}},
               {"outdated", 2000000000, std::array<uint8_t, 4>{1, 2, 0x40, 0x41}},
               {"measured_tsc", 0, std::array<uint8_t, 4>{1, 3, 0x41, 0}}};
  for (const Seed &s : seeds) {
    bench.ReportVersion(s.version);
    bench.Record(true);
    Bytes nvs(fuzz::DeviceBench::kNvsSlotBytes, 0);
    bench.Update(s.tsc_hz, nvs, nullptr, 0);
    Bytes head(8);
    memcpy(head.data(), &s.tsc_hz, 8);
    // A whole programming takes seconds; its first answers lead the fuzzer
    // into it, and a device that falls silent after them ends it quickly.
    Bytes answers(bench.recorded.begin(), bench.recorded.begin() + std::min<size_t>(bench.recorded.size(), 1024));
    Write("devfwupd", s.name, Concat({head, nvs, answers}));
  }
  bench.Record(false);
}

// Runs a recorder in a child process: each needs a platform of its own.
void InChild(void (*recorder)()) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    recorder();
    fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "fuzz_seeds: a recorder failed\n");
    exit(1);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fuzz_seeds <directory>\n");
    return 2;
  }
  g_root = argv[1];
  SettingsSeeds();
  CommandLineSeeds();
  ImageSeeds();
  PackageSeeds();
  FormatSeeds();
  UpdateSeeds();
  SecureSeeds();
  InChild(FirmwareSeeds);
  InChild(DeviceSeeds);
  return 0;
}
