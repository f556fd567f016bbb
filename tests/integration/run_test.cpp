// `make run`'s program: it updates the virtual board's BIOS through the
// protocol the way the shell utility does and must say so in its summary.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace {

TEST(MakeRun, UpdatesTheBoardAndSumsUp) {
  FILE *pipe = popen(FLASHDRV_RUN " 2>&1", "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  for (const char *line : {
           "Platform: VP-2000  BIOS VP2K.1.00.05\n",
           "  result:      EFI_SUCCESS\n",
           "the part now holds the image\n",
           "  blocks:      8 compared, 8 written, 0 skipped as protected, 0 skipped as unchanged\n",
           "block SMIs at the floor of 24: yes\n",
           "  progress:    0% 12% 25% 37% 50% 62% 75% 87% 100% 100%\n",
           "  completion:  action 2 (0 none, 1 shutdown, 2 reboot), clear CMOS 0, finish value 1 (1 = BIOS flashed)\n",
       })
    EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\n" << out;
}

}  // namespace
