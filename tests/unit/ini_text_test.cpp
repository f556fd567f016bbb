// The platform.ini text routines: comment removal, normalisation, decimal
// values and the section and key lookups, called by name in a loaded driver.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "flashdrv/core/platform_ini.h"
#include "vplatform/platform.h"

namespace {

class IniTextTest : public ::testing::Test {
 protected:
  void SetUp() override { driver_ = platform_.Load(vp::ModulePath("flashdrv_host.so"), "FlashDriverEntry"); }

  std::string RemoveComments(std::string text) {
    UINT32 size = DRV(*driver_, IniRemoveCommentLines)(text.data(), (UINT32)text.size());
    return text.substr(0, size);
  }
  std::string Normalize(const std::string &text) {
    std::string out(text.size() + 1, '\xEE');
    UINT32 size = DRV(*driver_, IniNormalizeText)(text.data(), (UINT32)text.size(), out.data());
    return out.substr(0, size);
  }
  // Makes `text` the searched settings text, exactly as given.
  void UseText(const std::string &text) {
    text_ = text;
    *driver_->Var<CHAR8 *>("g_pbyIniBuffer") = text_.data();
    *driver_->Var<UINT32>("g_dwIniBufferSize") = (UINT32)text_.size();
  }
  std::optional<std::string> Get(const char *section, const char *key) {
    CHAR8 value[INI_VALUE_BYTES];
    memset(value, 0xEE, sizeof value);
    if (!DRV(*driver_, IniGetString)(section, key, value)) return std::nullopt;
    return std::string(value);
  }
  void TearDown() override { *driver_->Var<CHAR8 *>("g_pbyIniBuffer") = nullptr; }

  vp::Platform platform_;
  std::unique_ptr<vp::LoadedDriver> driver_;
  std::string text_;
};

struct TextCase {
  std::string in, out;
};

TEST_F(IniTextTest, CommentLinesAreDroppedWhole) {
  const TextCase cases[] = {
      {"[a]\nk=1\n", "[a]\nk=1\n"},
      {";c\nk=1\n", "k=1\n"},
      {"k=1;not a comment\n ;indented\n", "k=1;not a comment\n ;indented\n"},
      {"k=1\n;c\nm=2", "k=1\nm=2"},  // a last line without a line feed stays so
      {"k=1\n;last", "k=1\n"},
      {"\n;c\r\n\n", "\n\n"},
      {";only", ""},
      {"", ""},
  };
  for (const TextCase &c : cases) {
    EXPECT_EQ(RemoveComments(c.in), c.out) << c.in;
  }
}

TEST_F(IniTextTest, NormalisationFoldsNamesAndBlanksAroundAssignments) {
  const TextCase cases[] = {
      {"[Log_File]\n", "[log_file]\n"},
      {"Flag = 1\n", "flag=1\n"},
      {"  FileName  =  My Flash.Log  \n", "filename=My Flash.Log\n"},
      {"Key=A = B =  C\n", "key=A=B=C\n"},  // also inside values
      {"KEY==  =Value\n", "key===Value\n"},
      {"Flag = 1 \r\n", "flag=1 \r\n"},  // a carriage return is not a blank
      {"Two Words\n", "two words\n"},    // blanks away from '=' stay
      {"A=1\nB=2", "a=1\nb=2\n"},        // the last line gains its line feed
      {"\n\n", "\n\n"},
      {"", ""},
  };
  for (const TextCase &c : cases) {
    EXPECT_EQ(Normalize(c.in), c.out) << c.in;
  }
}

TEST_F(IniTextTest, DecimalValues) {
  const struct {
    const char *text;
    UINT64 value;
  } cases[] = {
      {"42", 42},
      {"  7;x", 7},
      {"", 0},
      {"abc", 0},
      {"-5", 0},
      {"0x10", 0},
      {"18446744073709551615", ~0ULL},
      {"18446744073709551616", ~0ULL},
      {"99999999999999999999999", ~0ULL},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(DRV(*driver_, IniParseDecimal)(c.text), c.value) << c.text;
  }
}

TEST_F(IniTextTest, KeyLookups) {
  UseText(
      "[multi_fd]\nmultifdflag=1\n"
      "[ac_adapter]\nbatterycheck=1=2\nbatterybound==\nlauncheracwarning=\n"
      "[others]\n[flashcomplete]\naction=1\r\n"
      "[log_file]\nfilename=A.Log\r\nlevel=3");
  const struct {
    const char *section, *key;
    std::optional<std::string> value;
  } cases[] = {
      {"MULTI_FD", "Flag", "1"},                     // plain substring of a longer key
      {"AC_Adapter", "BatteryCheck", "1"},           // a value ends at its own '='
      {"AC_Adapter", "BatteryBound", std::nullopt},  // only '='
      {"AC_Adapter", "LauncherAcWarning", std::nullopt},
      {"Others", "Action", std::nullopt},  // not taken from the next section
      {"FlashComplete", "ACTION", "1"},    // cut at the carriage return
      {"Log_file", "FileName", "A.Log"},
      {"Log_file", "Level", "3"},  // last line without a line feed
      {"Missing", "Flag", std::nullopt},
      {"Log_file", "", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Get(c.section, c.key), c.value) << c.section << " " << c.key;
  }
  EXPECT_TRUE(DRV(*driver_, IniHasSection)("Others"));
  EXPECT_TRUE(DRV(*driver_, IniHasSection)("LOG_FILE"));
  EXPECT_FALSE(DRV(*driver_, IniHasSection)("Log"));
  EXPECT_EQ(DRV(*driver_, IniGetInteger)("MULTI_FD", "Flag", 7), 1u);
  EXPECT_EQ(DRV(*driver_, IniGetInteger)("AC_Adapter", "BatteryBound", 7), 7u);
  EXPECT_EQ(DRV(*driver_, IniGetInteger)("Missing", "Flag", 7), 7u);
}

TEST_F(IniTextTest, LongValuesAreCutToTheValueBuffer) {
  UseText("[s]\nkey=" + std::string(2000, 'v') + "\n[t]\n");
  auto value = Get("s", "key");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), INI_VALUE_BYTES - 1 - strlen("key="));

  // Names that do not fit the search buffer are never found.
  UseText("[s]\n" + std::string(200, 'k') + "=1\n");
  EXPECT_FALSE(Get("s", std::string(200, 'k').c_str()));
}

TEST_F(IniTextTest, NoTextLoadedFindsNothing) {
  EXPECT_FALSE(Get("Log_file", "Flag"));
  EXPECT_FALSE(DRV(*driver_, IniHasSection)("Log_file"));
}

}  // namespace
